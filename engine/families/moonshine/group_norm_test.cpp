#include "engine/families/moonshine/group_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/families/moonshine/moonshine_testutil.h"

namespace transcribe::moonshine {
namespace {

using blocks_test::HostGraph;

std::vector<float> wave(int64_t n, float freq, float amplitude, float offset) {
  std::vector<float> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = offset + amplitude * std::sin(static_cast<float>(i) * freq);
  return v;
}

// What the stem built before: ggml's group norm, its product with the weight, the bias.
ggml_tensor* ggmls_norm(HostGraph& g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  const int64_t c = x->ne[0], t = x->ne[1];
  ggml_tensor* normed = ggml_group_norm(g.ctx(), ggml_reshape_4d(g.ctx(), x, c, t, 1, 1), 1, 1e-5f);
  return ggml_add(g.ctx(), ggml_mul(g.ctx(), ggml_reshape_2d(g.ctx(), normed, c, t), w), b);
}

// ggml's one-group norm with the weight and bias after it, bit for bit at every thread
// count: the published stem's width over a clip's frames, row counts that leave threads
// and the four-row passes with rows over, a single row and a single column, and values
// far from zero (where the centring's rounding matters).
TEST(MoonshineStem, GroupNormGivesGgmlsFloatsBitForBit) {
  struct Case {
    const char* name;
    int64_t channels, frames;
    float amplitude, offset;
  };
  for (const Case c : {Case{"published_jfk", 288, 2748, 0.9f, 0.0f}, Case{"rows_left_over", 33, 7, 1.0f, 0.1f},
                       Case{"one_row", 288, 1, 2.0f, 0.0f}, Case{"one_column", 1, 9, 1.0f, 0.0f},
                       Case{"far_from_zero", 16, 13, 0.01f, 300.0f}, Case{"five_rows", 5, 5, 3.0f, -1.0f}}) {
    HostGraph g(size_t{128} << 20);
    ggml_tensor* x = g.tensor({c.channels, c.frames}, wave(c.channels * c.frames, 0.37f, c.amplitude, c.offset));
    ggml_tensor* w = g.tensor({c.channels}, wave(c.channels, 0.11f, 0.5f, 1.0f));
    ggml_tensor* b = g.tensor({c.channels}, wave(c.channels, 0.23f, 0.2f, 0.0f));
    ggml_tensor* want = ggmls_norm(g, x, w, b);
    ggml_tensor* got = group_norm_affine(g.ctx(), x, w, b, 1e-5f);
    ASSERT_EQ(got->op, GGML_OP_VIEW) << c.name;
    ASSERT_TRUE(ggml_are_same_shape(got, want)) << c.name;
    moonshine_test::expect_same_bits(g, want, got, {1, 2, 3, 8}, c.name);
  }
}

// The mean and the scale are one float each, so a mean or a variance rounded another way
// shows in some matrices only: many small ones of random values, each with its own offset.
TEST(MoonshineStem, GroupNormKeepsGgmlsRoundingOverManyMatrices) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int m = 0; m < 200; ++m) {
    HostGraph g;
    const int64_t channels = 3 + m % 29, frames = 2 + m % 13;
    std::vector<float> values(static_cast<size_t>(channels * frames));
    const float offset = u(rng) * 4.0f;
    for (float& v : values) v = offset + u(rng) * (0.01f + static_cast<float>(m % 7));
    ggml_tensor* x = g.tensor({channels, frames}, values);
    ggml_tensor* w = g.tensor({channels}, wave(channels, 0.11f, 0.5f, 1.0f));
    ggml_tensor* b = g.tensor({channels}, wave(channels, 0.23f, 0.2f, 0.0f));
    moonshine_test::expect_same_bits(g, ggmls_norm(g, x, w, b), group_norm_affine(g.ctx(), x, w, b, 1e-5f), {1, 3},
                                     "matrix " + std::to_string(m));
  }
}

// Operands the passes do not take build ggml's operations.
TEST(MoonshineStem, GroupNormLeavesOtherOperandsToGgml) {
  HostGraph g;
  ggml_tensor* x = g.filled({8, 4}, 0.5f);
  ggml_tensor* w = g.filled({8}, 1.0f);
  ggml_tensor* b = g.filled({8}, 0.0f);
  EXPECT_EQ(group_norm_affine(g.ctx(), x, g.filled({8}, 1.0f, GGML_TYPE_F16), b, 1e-5f)->op, GGML_OP_ADD);
  EXPECT_EQ(group_norm_affine(g.ctx(), x, w, g.filled({4}, 0.0f), 1e-5f)->op, GGML_OP_ADD);
  EXPECT_EQ(group_norm_affine(g.ctx(), ggml_transpose(g.ctx(), g.filled({4, 8}, 0.5f)), w, b, 1e-5f)->op,
            GGML_OP_ADD);
  EXPECT_EQ(group_norm_affine(g.ctx(), g.filled({8, 2, 2}, 0.5f), w, b, 1e-5f)->op, GGML_OP_ADD);
}

}  // namespace
}  // namespace transcribe::moonshine
