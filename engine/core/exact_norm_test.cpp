#include "engine/core/exact_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "ggml.h"

namespace {

using transcribe::blocks_test::HostGraph;
namespace en = transcribe::exact_norm;

std::vector<float> wave(int64_t n, float spread, float phase) {
  std::vector<float> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = spread * std::sin(static_cast<float>(i) * 0.731f + phase) + 0.1f * spread;
  return v;
}

// The decoder's and encoder's widths and widths with every tail after whole eight-float
// steps, one row and several, quiet and loud rows, with and without a bias: ggml's floats
// bit for bit at every thread count.
TEST(ExactNorm, GivesGgmlsFloatsBitForBitAtEveryThreadCount) {
  HostGraph probe;
  if (!en::takes(probe.filled({8, 1}, 1.0f), probe.filled({8}, 1.0f), nullptr)) {
    GTEST_SKIP() << "this CPU or this ggml build is not the one the kernel reproduces";
  }
  struct Case {
    int64_t width, rows;
    float spread;
    bool bias;
  };
  for (const Case c : {Case{288, 1, 1.0f, false}, Case{288, 458, 40.0f, false}, Case{1152, 3, 0.02f, true},
                       Case{13, 5, 1.0f, true}, Case{8, 2, 5.0f, false}, Case{7, 4, 1.0f, false},
                       Case{1, 3, 2.0f, true}, Case{31, 6, 1000.0f, true}}) {
    HostGraph g(size_t{128} << 20);
    ggml_tensor* x = g.tensor({c.width, c.rows}, wave(c.width * c.rows, c.spread, 0.3f));
    ggml_tensor* w = g.tensor({c.width}, wave(c.width, 1.5f, 1.1f));
    ggml_tensor* b = c.bias ? g.tensor({c.width}, wave(c.width, 0.4f, 2.0f)) : nullptr;
    ggml_tensor* want = ggml_mul(g.ctx(), ggml_norm(g.ctx(), x, 1e-5f), w);
    if (b != nullptr) want = ggml_add(g.ctx(), want, b);
    ggml_tensor* got = en::layer_norm(g.ctx(), x, w, b, 1e-5f);
    ASSERT_EQ(got->op, GGML_OP_CUSTOM) << c.width;
    const std::vector<float> reference = g.compute(want, 1);
    for (const int threads : {1, 2, 3}) {
      const std::vector<float> ours = g.compute(got, threads);
      ASSERT_EQ(ours.size(), reference.size());
      EXPECT_EQ(std::memcmp(ours.data(), reference.data(), ours.size() * sizeof(float)), 0)
          << c.width << " x " << c.rows << (c.bias ? " with bias" : "") << " at " << threads << " threads";
    }
  }
}

// Operands the kernel does not reproduce build ggml's own operations.
TEST(ExactNorm, LeavesOtherOperandsToGgml) {
  HostGraph g;
  ggml_tensor* x = g.filled({16, 4}, 1.0f);
  ggml_tensor* w = g.filled({16}, 1.0f);
  EXPECT_FALSE(en::takes(ggml_transpose(g.ctx(), g.filled({4, 16}, 1.0f)), w, nullptr));  // strided rows
  EXPECT_FALSE(en::takes(x, g.filled({16}, 1.0f, GGML_TYPE_F16), nullptr));
  EXPECT_FALSE(en::takes(x, g.filled({16, 4}, 1.0f), nullptr));  // a weight per value, not per column
  EXPECT_FALSE(en::takes(x, w, g.filled({8}, 1.0f)));
  EXPECT_FALSE(en::takes(x, nullptr, nullptr));
  EXPECT_NE(en::layer_norm(g.ctx(), x, g.filled({16, 4}, 1.0f), nullptr, 1e-5f)->op, GGML_OP_CUSTOM);
}

}  // namespace
