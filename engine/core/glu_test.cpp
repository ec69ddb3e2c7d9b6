#include "engine/core/glu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "ggml.h"

namespace transcribe::glu {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t c2, t, b;
};

// A conformer's 2 x 1024 channels, fewer channels than threads, one frame, two items.
constexpr Case kCases[] = {
    {"conformer", 2048, 13, 1}, {"two_channels", 4, 9, 1}, {"one_frame", 6, 1, 1}, {"two_items", 10, 7, 2}};

TEST(Glu, FramesFirstMatchesTheGluInDoubleAndGgmlsGraph) {
  for (const Case& c : kCases) {
    HostGraph g;
    std::vector<float> xv(static_cast<size_t>(c.c2 * c.t * c.b));
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = 4.0f * std::sin(0.37f * static_cast<float>(i));
    ggml_tensor* x = g.tensor({c.c2, c.t, c.b}, xv);
    ASSERT_TRUE(takes(x)) << c.name;
    ggml_tensor* ours = frames_first(g.ctx(), x);
    const int64_t ch = c.c2 / 2;
    ggml_tensor* a = ggml_view_3d(g.ctx(), x, ch, c.t, c.b, x->nb[1], x->nb[2], 0);
    ggml_tensor* gate = ggml_view_3d(g.ctx(), x, ch, c.t, c.b, x->nb[1], x->nb[2], ch * sizeof(float));
    ggml_tensor* theirs = ggml_cont(
        g.ctx(), ggml_permute(g.ctx(), ggml_mul(g.ctx(), ggml_cont(g.ctx(), a), ggml_sigmoid(g.ctx(), ggml_cont(g.ctx(), gate))), 1, 0, 2, 3));
    ASSERT_EQ(ours->ne[0], c.t) << c.name;
    ASSERT_EQ(ours->ne[1], ch) << c.name;
    ASSERT_EQ(ours->ne[2], c.b) << c.name;
    const std::vector<float> want_ggml = g.compute(theirs);
    for (const int threads : {1, 3, 8}) {
      const std::vector<float> got = g.compute(ours, threads);
      for (int64_t b = 0; b < c.b; ++b) {
        for (int64_t k = 0; k < ch; ++k) {
          for (int64_t f = 0; f < c.t; ++f) {
            const size_t in = static_cast<size_t>((b * c.t + f) * c.c2 + k);
            const double want = xv[in] / (1.0 + std::exp(-static_cast<double>(xv[in + static_cast<size_t>(ch)])));
            const size_t at = static_cast<size_t>((b * ch + k) * c.t + f);
            ASSERT_NEAR(got[at], want, 1e-6 * (1.0 + std::abs(want))) << c.name << " channel " << k << " frame " << f;
            ASSERT_NEAR(got[at], want_ggml[at], 1e-6 * (1.0 + std::abs(want))) << c.name << " at " << threads;
          }
        }
      }
    }
  }
}

// What the operation does not read as it is takes ggml's graph, with the same shape.
TEST(Glu, OtherOperandsTakeGgmlsGraph) {
  HostGraph g;
  EXPECT_FALSE(takes(g.filled({7, 3}, 0.5f))) << "odd channels";
  EXPECT_FALSE(takes(g.filled({8, 3}, 0.5f, GGML_TYPE_F16))) << "F16";
  ggml_tensor* turned = ggml_transpose(g.ctx(), g.filled({3, 8}, 0.5f));
  EXPECT_FALSE(takes(turned)) << "not contiguous";
  ggml_tensor* y = frames_first(g.ctx(), turned);
  EXPECT_EQ(y->ne[0], 3);
  EXPECT_EQ(y->ne[1], 4);
}

}  // namespace
}  // namespace transcribe::glu
