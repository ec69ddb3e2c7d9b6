#include "engine/core/channel_silu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "ggml.h"

namespace transcribe::channel_silu {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t t, c, b;
  bool bias;
};

// A conformer's 1024 channels, fewer channels than threads, one frame, two items, and a
// convolution without a bias.
constexpr Case kCases[] = {{"conformer", 13, 1024, 1, true},
                           {"two_channels", 9, 2, 1, true},
                           {"one_frame", 1, 5, 1, true},
                           {"two_items", 7, 6, 2, true},
                           {"no_bias", 11, 4, 1, false}};

TEST(ChannelSilu, ChannelsFirstMatchesTheStepsInDoubleAndGgmlsGraph) {
  for (const Case& c : kCases) {
    HostGraph g;
    std::vector<float> xv(static_cast<size_t>(c.t * c.c * c.b)), bv(static_cast<size_t>(c.c)),
        sv(static_cast<size_t>(c.c)), hv(static_cast<size_t>(c.c));
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = 3.0f * std::sin(0.43f * static_cast<float>(i));
    for (size_t i = 0; i < bv.size(); ++i) {
      bv[i] = 0.2f * std::cos(static_cast<float>(i));
      sv[i] = 1.0f + 0.3f * std::sin(0.9f * static_cast<float>(i));
      hv[i] = 0.1f * static_cast<float>(i % 5) - 0.2f;
    }
    ggml_tensor* x = g.tensor({c.t, c.c, c.b}, xv);
    ggml_tensor* bias = c.bias ? g.tensor({c.c}, bv) : nullptr;
    ggml_tensor* scale = g.tensor({c.c}, sv);
    ggml_tensor* shift = g.tensor({c.c}, hv);
    ASSERT_TRUE(takes(x, bias, scale, shift)) << c.name;
    ggml_tensor* ours = channels_first(g.ctx(), x, bias, scale, shift);
    ASSERT_EQ(ours->ne[0], c.c) << c.name;
    ASSERT_EQ(ours->ne[1], c.t) << c.name;
    ASSERT_EQ(ours->ne[2], c.b) << c.name;
    ggml_tensor* h = x;
    if (bias != nullptr) h = ggml_add(g.ctx(), h, ggml_reshape_2d(g.ctx(), bias, 1, c.c));
    h = ggml_add(g.ctx(), ggml_mul(g.ctx(), h, ggml_reshape_2d(g.ctx(), scale, 1, c.c)),
                 ggml_reshape_2d(g.ctx(), shift, 1, c.c));
    ggml_tensor* theirs = ggml_cont(g.ctx(), ggml_permute(g.ctx(), ggml_silu(g.ctx(), h), 1, 0, 2, 3));
    const std::vector<float> want_ggml = g.compute(theirs);
    for (const int threads : {1, 3, 8}) {
      const std::vector<float> got = g.compute(ours, threads);
      for (int64_t b = 0; b < c.b; ++b) {
        for (int64_t ch = 0; ch < c.c; ++ch) {
          for (int64_t f = 0; f < c.t; ++f) {
            const size_t k = static_cast<size_t>(ch);
            const double v = (xv[static_cast<size_t>((b * c.c + ch) * c.t + f)] + (c.bias ? bv[k] : 0.0)) * sv[k] + hv[k];
            const double want = v / (1.0 + std::exp(-v));
            const size_t at = static_cast<size_t>((b * c.t + f) * c.c + ch);
            ASSERT_NEAR(got[at], want, 1e-5) << c.name << " channel " << ch << " frame " << f;
            ASSERT_NEAR(got[at], want_ggml[at], 1e-5) << c.name << " at " << threads;
          }
        }
      }
    }
  }
}

// What the operation does not read as it is takes ggml's graph, with the same shape.
TEST(ChannelSilu, OtherOperandsTakeGgmlsGraph) {
  HostGraph g;
  ggml_tensor* x = g.filled({5, 4}, 0.5f);
  ggml_tensor* v = g.filled({4}, 1.0f);
  EXPECT_FALSE(takes(x, g.filled({3}, 0.0f), v, v)) << "short bias";
  EXPECT_FALSE(takes(x, nullptr, g.filled({4}, 1.0f, GGML_TYPE_F16), v)) << "F16 scale";
  ggml_tensor* turned = ggml_transpose(g.ctx(), g.filled({4, 5}, 0.5f));
  EXPECT_FALSE(takes(turned, nullptr, v, v)) << "not contiguous";
  ggml_tensor* y = channels_first(g.ctx(), turned, nullptr, v, v);
  EXPECT_EQ(y->ne[0], 4);
  EXPECT_EQ(y->ne[1], 5);
}

}  // namespace
}  // namespace transcribe::channel_silu
