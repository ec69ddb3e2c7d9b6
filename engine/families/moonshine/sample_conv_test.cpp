#include "engine/families/moonshine/sample_conv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/conformer.h"
#include "ggml.h"

namespace transcribe::moonshine {
namespace {

using blocks_test::HostGraph;

std::vector<float> uniform(size_t n, float spread, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-spread, spread);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

struct Case {
  const char* name;
  int64_t taps, channels, frames;
  int stride;
  float spread;
};

// The published models' first convolution (127 taps, stride 64, 288 or more channels)
// over a clip's length and over a part group of frames, tap counts with and without
// ggml's one SIMD step and with every length of its tail, and a stride of one.
constexpr Case kCases[] = {
    {"published_jfk", 127, 288, 2750, 64, 0.5f}, {"published_part_group", 127, 288, 37, 64, 0.5f},
    {"one_frame", 127, 32, 1, 64, 0.5f},         {"taps_64_plus_7", 71, 16, 40, 3, 1.0f},
    {"taps_under_a_step", 37, 16, 40, 5, 1.0f},  {"taps_7", 7, 48, 17, 1, 1.0f},
    {"loud_samples", 127, 32, 50, 64, 300.0f},
};

TEST(SampleConv, GivesGgmlsFloatsBitForBitAtEveryThreadCount) {
  HostGraph probe;
  const std::vector<float> one(127 * 16, 0.5f);
  if (!sample_conv_exact(probe.tensor({127, 1, 16}, one), probe.filled({200, 1}, 0.1f), 64)) {
    GTEST_SKIP() << "this CPU or this ggml build is not the one the kernel reproduces";
  }
  for (const Case& c : kCases) {
    HostGraph g(size_t{256} << 20);
    std::mt19937 rng(static_cast<uint32_t>(c.taps * 1000 + c.frames));
    const int64_t n = (c.frames - 1) * c.stride + c.taps + c.stride / 2;  // a few samples left over
    const size_t weights = static_cast<size_t>(c.taps * c.channels);
    ggml_tensor* kernel = g.tensor({c.taps, 1, c.channels}, uniform(weights, 0.2f, rng));
    ggml_tensor* samples = g.tensor({n, 1}, uniform(static_cast<size_t>(n), c.spread, rng));
    ASSERT_TRUE(sample_conv_exact(kernel, samples, c.stride)) << c.name;
    ggml_tensor* want = conformer::conv_1d_f32(g.ctx(), kernel, samples, c.stride, 0, 1);
    ggml_tensor* got = sample_conv(g.ctx(), kernel, samples, c.stride);
    ASSERT_EQ(got->op, GGML_OP_CUSTOM) << c.name;
    ASSERT_TRUE(ggml_are_same_shape(got, want)) << c.name;
    for (const int threads : {1, 2, 3}) {
      const std::vector<float> reference = g.compute(want, threads);
      const std::vector<float> ours = g.compute(got, threads);
      size_t first_diff = reference.size();
      for (size_t i = 0; i < reference.size() && first_diff == reference.size(); ++i) {
        if (std::memcmp(&reference[i], &ours[i], sizeof(float)) != 0) first_diff = i;
      }
      EXPECT_EQ(first_diff, reference.size())
          << c.name << " at " << threads << " threads: output " << first_diff << " is "
          << (first_diff < ours.size() ? ours[first_diff] : 0.0f) << " against ggml's "
          << (first_diff < reference.size() ? reference[first_diff] : 0.0f);
    }
  }
}

// Operands the kernel does not reproduce build ggml's own operations.
TEST(SampleConv, LeavesOtherOperandsToGgml) {
  HostGraph g;
  struct Other {
    const char* name;
    int64_t taps, in_channels, channels;
    ggml_type type;
  };
  for (const Other& o : {Other{"whole_steps", 128, 1, 32, GGML_TYPE_F32},
                         Other{"f16_kernel", 127, 1, 32, GGML_TYPE_F16},
                         Other{"channels_not_in_16s", 127, 1, 20, GGML_TYPE_F32},
                         Other{"two_input_channels", 7, 2, 16, GGML_TYPE_F32},
                         Other{"over_two_steps", 130, 1, 16, GGML_TYPE_F32}}) {
    ggml_tensor* kernel = g.filled({o.taps, o.in_channels, o.channels}, 0.1f, o.type);
    ggml_tensor* samples = g.filled({400, o.in_channels}, 0.1f);
    EXPECT_FALSE(sample_conv_exact(kernel, samples, 4)) << o.name;
    if (o.in_channels == 1) {
      EXPECT_NE(sample_conv(g.ctx(), kernel, samples, 4)->op, GGML_OP_CUSTOM) << o.name;
    }
  }
}

}  // namespace
}  // namespace transcribe::moonshine
