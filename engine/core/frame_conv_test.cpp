#include "engine/core/frame_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "ggml.h"

namespace transcribe::frame_conv {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t t, c, b, k;
  int pad;
};

// A conformer's kernel of 9 over a frame count that ends inside a 16-frame step, a clip
// shorter than one step and shorter than the kernel, a causal module's kernel with its
// padding already applied, two items, and a one-tap kernel.
constexpr Case kCases[] = {
    {"kernel_nine", 125, 5, 1, 9, 4}, {"under_a_step", 7, 3, 1, 9, 4}, {"causal", 40, 4, 1, 9, 0},
    {"two_items", 33, 3, 2, 5, 2},    {"one_tap", 20, 2, 1, 1, 0},
};

TEST(FrameConv, MatchesTheDirectSumAndGgmlsDepthwiseOperation) {
  for (const Case& c : kCases) {
    std::vector<float> xv(static_cast<size_t>(c.t * c.c * c.b)), wv(static_cast<size_t>(c.k * c.c));
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(0.61f * static_cast<float>(i));
    for (size_t i = 0; i < wv.size(); ++i) wv[i] = std::cos(0.23f * static_cast<float>(i));
    HostGraph g;
    ggml_tensor* x = g.tensor({c.t, c.c, c.b}, xv);
    ggml_tensor* kernel = g.tensor({c.k, 1, 1, c.c}, wv);
    if (__builtin_cpu_supports("avx512f") || (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) {
      ASSERT_TRUE(takes(kernel, x, c.pad)) << c.name;
    }
    ggml_tensor* ours = depthwise(g.ctx(), kernel, x, c.pad);
    ggml_tensor* theirs = ggml_conv_2d_dw_direct(g.ctx(), kernel, ggml_reshape_4d(g.ctx(), x, c.t, 1, c.c, c.b), 1, 1,
                                                 c.pad, 0, 1, 1);
    const int64_t t_out = c.t + 2 * c.pad - c.k + 1;
    ASSERT_EQ(ours->ne[0], t_out) << c.name;
    ASSERT_EQ(ggml_nelements(ours), ggml_nelements(theirs)) << c.name;
    const std::vector<float> want_ggml = g.compute(theirs);
    for (const int threads : {1, 3}) {
      const std::vector<float> got = g.compute(ours, threads);
      for (int64_t b = 0; b < c.b; ++b) {
        for (int64_t ch = 0; ch < c.c; ++ch) {
          for (int64_t t = 0; t < t_out; ++t) {
            double want = 0;
            for (int64_t j = 0; j < c.k; ++j) {
              const int64_t src = t + j - c.pad;
              if (src >= 0 && src < c.t) want += double{wv[ch * c.k + j]} * xv[(b * c.c + ch) * c.t + src];
            }
            const size_t at = static_cast<size_t>((b * c.c + ch) * t_out + t);
            ASSERT_NEAR(got[at], want, 1e-5) << c.name << " frame " << t << " channel " << ch << " item " << b;
            ASSERT_NEAR(got[at], want_ggml[at], 1e-5) << c.name << " frame " << t;
          }
        }
      }
    }
  }
}

// What the kernel does not cover takes ggml's operation, with the same result's shape.
TEST(FrameConv, OtherOperandsTakeGgmlsOperation) {
  HostGraph g;
  ggml_tensor* x = g.filled({30, 4}, 0.5f);
  EXPECT_FALSE(takes(g.filled({9, 1, 1, 4}, 0.5f, GGML_TYPE_F16), x, 4)) << "F16 kernel";
  EXPECT_FALSE(takes(g.filled({9, 1, 1, 3}, 0.5f), x, 4)) << "a kernel row short";
  EXPECT_FALSE(takes(g.filled({9, 1, 1, 4}, 0.5f), g.filled({30, 4}, 0.5f, GGML_TYPE_F16), 4)) << "F16 frames";
  EXPECT_FALSE(takes(g.filled({9, 1, 1, 4}, 0.5f), g.filled({5, 4}, 0.5f), 1)) << "no output frame";
  ggml_tensor* y = depthwise(g.ctx(), g.filled({9, 1, 1, 4}, 0.5f, GGML_TYPE_F16), x, 4);
  EXPECT_EQ(y->ne[0], 30);
  EXPECT_EQ(y->ne[1], 4);
}

}  // namespace
}  // namespace transcribe::frame_conv
