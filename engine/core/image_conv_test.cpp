#include "engine/core/image_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/conformer.h"
#include "ggml.h"

namespace transcribe::image_conv {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t w, h, n, kw, kh, c;
  int s0, s1, p0, p1;
};

// The subsampling's first convolution (128 bins, 3 x 3 at stride 2 with padding 1, and
// without padding as a causal layer's is padded before), an output row under eight
// values, a one-pixel image, two items, a non-square kernel with unequal strides.
constexpr Case kCases[] = {
    {"subsampling", 128, 21, 1, 3, 3, 16, 2, 2, 1, 1}, {"unpadded", 128, 20, 1, 3, 3, 4, 2, 2, 0, 0},
    {"short_rows", 9, 7, 1, 3, 3, 3, 2, 2, 1, 1},      {"one_pixel", 1, 1, 1, 3, 3, 2, 2, 2, 1, 1},
    {"two_items", 17, 6, 2, 3, 3, 5, 2, 2, 1, 1},      {"uneven", 19, 11, 1, 2, 3, 3, 1, 3, 0, 2},
};

TEST(ImageConv, OneChannelMatchesTheDirectSumAndGgmlsConvolution) {
  for (const Case& c : kCases) {
    HostGraph g;
    std::vector<float> xv(static_cast<size_t>(c.w * c.h * c.n)), kv(static_cast<size_t>(c.kw * c.kh * c.c)),
        bv(static_cast<size_t>(c.c));
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(0.37f * static_cast<float>(i));
    for (size_t i = 0; i < kv.size(); ++i) kv[i] = std::cos(0.91f * static_cast<float>(i));
    for (size_t i = 0; i < bv.size(); ++i) bv[i] = 0.1f * static_cast<float>(i) - 0.2f;
    ggml_tensor* x = g.tensor({c.w, c.h, 1, c.n}, xv);
    ggml_tensor* k = g.tensor({c.kw, c.kh, 1, c.c}, kv);
    ggml_tensor* b = g.tensor({c.c}, bv);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      ASSERT_TRUE(takes(k, b, x, c.s0, c.s1, c.p0, c.p1)) << c.name;
    } else {
      GTEST_SKIP() << "the operation needs AVX2 and FMA";
    }
    ggml_tensor* ours = one_channel(g.ctx(), k, b, x, c.s0, c.s1, c.p0, c.p1);
    ggml_tensor* ours_relu = one_channel(g.ctx(), k, b, x, c.s0, c.s1, c.p0, c.p1, true);
    ggml_tensor* theirs = ggml_add(g.ctx(), conformer::conv_2d_f32(g.ctx(), k, x, c.s0, c.s1, c.p0, c.p1, 1, 1),
                                   ggml_reshape_4d(g.ctx(), b, 1, 1, c.c, 1));
    const int64_t ow = (c.w + 2 * c.p0 - c.kw) / c.s0 + 1, oh = (c.h + 2 * c.p1 - c.kh) / c.s1 + 1;
    ASSERT_EQ(ours->ne[0], ow) << c.name;
    ASSERT_EQ(ours->ne[1], oh) << c.name;
    ASSERT_EQ(ours->ne[2], c.c) << c.name;
    ASSERT_EQ(ours->ne[3], c.n) << c.name;
    const std::vector<float> want_ggml = g.compute(theirs);
    for (const int threads : {1, 3, 8}) {
      const std::vector<float> got = g.compute(ours, threads);
      const std::vector<float> got_relu = g.compute(ours_relu, threads);
      for (int64_t n = 0; n < c.n; ++n) {
        for (int64_t ch = 0; ch < c.c; ++ch) {
          for (int64_t y = 0; y < oh; ++y) {
            for (int64_t xo = 0; xo < ow; ++xo) {
              double want = bv[static_cast<size_t>(ch)];
              for (int64_t i = 0; i < c.kh; ++i) {
                for (int64_t j = 0; j < c.kw; ++j) {
                  const int64_t iy = y * c.s1 + i - c.p1, ix = xo * c.s0 + j - c.p0;
                  if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                  want += double{kv[static_cast<size_t>((ch * c.kh + i) * c.kw + j)]} *
                          xv[static_cast<size_t>((n * c.h + iy) * c.w + ix)];
                }
              }
              const size_t at = static_cast<size_t>(((n * c.c + ch) * oh + y) * ow + xo);
              ASSERT_NEAR(got[at], want, 1e-5) << c.name << " channel " << ch << " at " << xo << "," << y;
              ASSERT_NEAR(got[at], want_ggml[at], 1e-5) << c.name << " at " << threads << " threads";
              ASSERT_EQ(got_relu[at], got[at] > 0.0f ? got[at] : 0.0f) << c.name << " with the ReLU";
            }
          }
        }
      }
    }
  }
}

// What the operation does not cover takes ggml's operations.
TEST(ImageConv, TakesOneChannelOfF32HostTensorsOnly) {
  HostGraph g;
  ggml_tensor* x = g.filled({16, 8, 1, 1}, 0.5f);
  ggml_tensor* b = g.filled({4}, 0.1f);
  EXPECT_FALSE(takes(g.filled({3, 3, 1, 4}, 0.5f, GGML_TYPE_F16), b, x, 2, 2, 1, 1)) << "F16 kernel";
  EXPECT_FALSE(takes(g.filled({3, 3, 2, 4}, 0.5f), b, g.filled({16, 8, 2, 1}, 0.5f), 2, 2, 1, 1)) << "two channels";
  EXPECT_FALSE(takes(g.filled({3, 3, 1, 4}, 0.5f), g.filled({3}, 0.1f), x, 2, 2, 1, 1)) << "short bias";
  EXPECT_FALSE(takes(g.filled({3, 3, 1, 4}, 0.5f), b, g.filled({1, 1, 1, 1}, 0.5f), 1, 1, 0, 0)) << "no output";
  EXPECT_FALSE(takes(g.filled({3, 3, 1, 4}, 0.5f), b, x, 0, 2, 1, 1)) << "zero stride";
}

}  // namespace
}  // namespace transcribe::image_conv
