#include "engine/families/parakeet/step_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/f16_matvec.h"
#include "ggml.h"

namespace transcribe::parakeet::step_ops {
namespace {

using blocks_test::HostGraph;

// Values F16 holds exactly, so the reference multiplies what the operation reads.
std::vector<float> random_values(size_t n, std::mt19937& rng, bool f16) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = f16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(u(rng))) : u(rng);
  return v;
}

double dot(const std::vector<float>& w, int64_t row, const std::vector<float>& x, int64_t k) {
  double s = 0;
  for (int64_t i = 0; i < k; ++i) s += static_cast<double>(w[static_cast<size_t>(row * k + i)]) * x[static_cast<size_t>(i)];
  return s;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

constexpr int kThreads[] = {1, 2, 3, 8};

// The predictor's 640, widths that end in part of a 32-value step or under one, and one
// unit (fewer units than threads).
constexpr int64_t kHidden[] = {640, 100, 37, 5, 1};

TEST(StepOps, LstmCellMatchesTheLayerInDoubleAtEveryThreadCount) {
  if (f16_matvec::row_dot() == nullptr) GTEST_SKIP() << "the operations need f16_matvec's kernel";
  for (const int64_t hp : kHidden) {
    HostGraph g(size_t{64} << 20);
    std::mt19937 rng(static_cast<uint32_t>(hp));
    const size_t n = static_cast<size_t>(hp);
    const std::vector<float> wx = random_values(4 * n * n, rng, true), wh = random_values(4 * n * n, rng, true);
    const std::vector<float> bias = random_values(4 * n, rng, false), x = random_values(n, rng, false);
    const std::vector<float> h = random_values(n, rng, false), c = random_values(n, rng, false);
    ggml_tensor* wx_t = g.tensor({hp, 4 * hp}, wx, GGML_TYPE_F16);
    ggml_tensor* wh_t = g.tensor({hp, 4 * hp}, wh, GGML_TYPE_F16);
    ggml_tensor* bias_t = g.tensor({4 * hp}, bias);
    ASSERT_TRUE(takes_lstm(wx_t, wh_t, bias_t)) << hp;
    ggml_tensor* cell = lstm_cell(g.ctx(), wx_t, wh_t, bias_t, g.tensor({hp}, x), g.tensor({hp}, h), g.tensor({hp}, c));
    ASSERT_EQ(ggml_nelements(cell), 2 * hp);
    std::vector<double> want_h(n), want_c(n);
    for (int64_t u = 0; u < hp; ++u) {
      double gate[4];
      for (int64_t k = 0; k < 4; ++k) gate[k] = dot(wx, k * hp + u, x, hp) + dot(wh, k * hp + u, h, hp) + bias[static_cast<size_t>(k * hp + u)];
      const double cn = sigmoid(gate[1]) * c[static_cast<size_t>(u)] + sigmoid(gate[0]) * std::tanh(gate[2]);
      want_c[static_cast<size_t>(u)] = cn;
      want_h[static_cast<size_t>(u)] = sigmoid(gate[3]) * std::tanh(cn);
    }
    for (const int threads : kThreads) {
      const std::vector<float> got = g.compute(cell, threads);
      double worst = 0;
      for (size_t u = 0; u < n; ++u) {
        worst = std::max({worst, std::abs(got[u] - want_h[u]), std::abs(got[n + u] - want_c[u])});
      }
      EXPECT_LT(worst, 1e-5 * std::sqrt(static_cast<double>(hp))) << hp << " units at " << threads << " threads";
    }
  }
}

// The joint's hidden layer and its output product chained as a step chains them, over
// a joint of 640 into the 0.6B model's 8198 outputs, and shapes with tails.
TEST(StepOps, JointMatchesTheLayersInDoubleForEveryActivation) {
  if (f16_matvec::row_dot() == nullptr) GTEST_SKIP() << "the operations need f16_matvec's kernel";
  struct Shape {
    int64_t hp, j, n_out;
  };
  constexpr Shape kShapes[] = {{640, 640, 8198}, {37, 45, 13}, {3, 1, 2}};
  constexpr Activation kActs[] = {Activation::relu, Activation::sigmoid, Activation::tanh};
  for (const Shape s : kShapes) {
    std::mt19937 rng(static_cast<uint32_t>(s.hp + s.j + s.n_out));
    const size_t hp = static_cast<size_t>(s.hp), j = static_cast<size_t>(s.j), n_out = static_cast<size_t>(s.n_out);
    const std::vector<float> wp = random_values(hp * j, rng, false), bp = random_values(j, rng, false);
    const std::vector<float> wo = random_values(j * n_out, rng, true), bo = random_values(n_out, rng, false);
    const std::vector<float> p = random_values(hp, rng, false), e = random_values(j, rng, false);
    for (const Activation act : kActs) {
      HostGraph g(size_t{64} << 20);
      ggml_tensor* wp_t = g.tensor({s.hp, s.j}, wp);
      ggml_tensor* bp_t = g.tensor({s.j}, bp);
      ggml_tensor* wo_t = g.tensor({s.j, s.n_out}, wo, GGML_TYPE_F16);
      ggml_tensor* bo_t = g.tensor({s.n_out}, bo);
      ASSERT_TRUE(takes_joint_hidden(wp_t, bp_t));
      ASSERT_TRUE(takes_affine(wo_t, bo_t));
      ggml_tensor* z_t = joint_hidden(g.ctx(), wp_t, bp_t, g.tensor({s.hp}, p), g.tensor({s.j}, e), act);
      ggml_tensor* logits = affine(g.ctx(), wo_t, bo_t, z_t);
      std::vector<float> z(j);
      for (size_t r = 0; r < j; ++r) {
        const double v = e[r] + dot(wp, static_cast<int64_t>(r), p, s.hp) + bp[r];
        z[r] = static_cast<float>(act == Activation::relu ? std::max(v, 0.0) : act == Activation::sigmoid ? sigmoid(v) : std::tanh(v));
      }
      for (const int threads : kThreads) {
        const std::vector<float> got = g.compute(logits, threads);
        ASSERT_EQ(got.size(), n_out);
        double worst = 0;
        for (size_t r = 0; r < n_out; ++r) {
          worst = std::max(worst, std::abs(got[r] - (dot(wo, static_cast<int64_t>(r), z, s.j) + bo[r])));
        }
        EXPECT_LT(worst, 1e-5 * std::sqrt(static_cast<double>(s.hp + s.j)))
            << s.hp << "/" << s.j << "/" << s.n_out << " activation " << static_cast<int>(act) << " at " << threads
            << " threads";
      }
    }
  }
}

// Matrices the operations do not read as they are keep the callers on ggml's graph.
TEST(StepOps, TakesHostMatricesOfTheExpectedTypesOnly) {
  HostGraph g;
  ggml_tensor* f16 = g.filled({8, 32}, 0.5f, GGML_TYPE_F16);
  ggml_tensor* f32 = g.filled({8, 32}, 0.5f);
  ggml_tensor* bias = g.filled({32}, 0.5f);
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context* meta = ggml_init(ip);
  ggml_tensor* unplaced = ggml_new_tensor_2d(meta, GGML_TYPE_F16, 8, 32);
  EXPECT_FALSE(takes_lstm(f32, f16, bias)) << "F32 input matrix";
  EXPECT_FALSE(takes_lstm(f16, unplaced, bias)) << "matrix without data";
  EXPECT_FALSE(takes_lstm(f16, f16, g.filled({31}, 0.5f))) << "short bias";
  EXPECT_FALSE(takes_lstm(g.filled({8, 31}, 0.5f, GGML_TYPE_F16), f16, bias)) << "not four gates";
  EXPECT_FALSE(takes_joint_hidden(f16, bias)) << "F16 predictor matrix";
  EXPECT_FALSE(takes_affine(f32, bias)) << "F32 output matrix";
  EXPECT_FALSE(takes_affine(ggml_transpose(g.ctx(), f16), g.filled({8}, 0.5f))) << "transposed matrix";
  ggml_free(meta);
  if (f16_matvec::row_dot() == nullptr) GTEST_SKIP() << "the operations need f16_matvec's kernel";
  EXPECT_TRUE(takes_lstm(f16, f16, bias));
  EXPECT_TRUE(takes_joint_hidden(f32, bias));
  EXPECT_TRUE(takes_affine(f16, bias));
}

}  // namespace
}  // namespace transcribe::parakeet::step_ops
