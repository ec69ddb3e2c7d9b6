#include "engine/families/whisper/step_fused.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/conformer.h"
#include "engine/core/f16_matvec.h"
#include "ggml.h"

namespace transcribe::whisper {
namespace {

using blocks_test::HostGraph;

// The fused nodes against the graph's own: layer norm, products, biases (one matrix
// without, as the keys have none), GELU and the residual, at base's width and at odd
// row counts, at every thread count.
TEST(StepFused, MatchesTheGraphsOwnNodes) {
  if (!f16_matvec::available()) GTEST_SKIP() << "the one-column kernel does not run on this CPU";
  for (const int64_t d : {512, 48}) {
    SCOPED_TRACE(::testing::Message() << "width " << d);
    HostGraph g(size_t{128} << 20);
    std::mt19937 rng(static_cast<uint32_t>(d));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto values = [&](int64_t n, float scale, float offset) {
      std::vector<float> v(static_cast<size_t>(n));
      for (float& x : v) x = offset + scale * u(rng);
      return v;
    };
    auto affine = [&](int64_t k, int64_t rows, bool bias) {
      weights::Affine a;
      a.w = g.tensor({k, rows}, values(k * rows, 0.1f, 0.0f), GGML_TYPE_F16);
      if (bias) a.b = g.tensor({rows}, values(rows, 0.2f, 0.0f));
      return a;
    };
    const weights::Affine norm{g.tensor({d}, values(d, 0.1f, 1.0f)), g.tensor({d}, values(d, 0.1f, 0.0f))};
    const weights::Affine q = affine(d, d, true), k = affine(d, d + 3, false), v = affine(d, d, true);
    const weights::Affine up = affine(d, 4 * d + 1, true), out = affine(d, d, true);
    ggml_tensor* x = g.tensor({d}, values(d, 2.0f, 0.5f));
    ggml_tensor* residual = g.tensor({d}, values(d, 1.0f, 0.0f));
    ASSERT_TRUE(step_fused_fits(norm, {q, k, v}));
    ASSERT_TRUE(step_fused_fits(norm, {up}));
    ASSERT_TRUE(step_fused_fits({}, {affine(4 * d + 1, d, true)})) << "fc2: no norm, a wider input";

    ggml_tensor* n = conformer::layer_norm(g.ctx(), x, norm);
    ggml_tensor* want_qkv = ggml_concat(
        g.ctx(), ggml_concat(g.ctx(), conformer::linear(g.ctx(), n, q), conformer::linear(g.ctx(), n, k), 0),
        conformer::linear(g.ctx(), n, v), 0);
    ggml_tensor* want_up = ggml_gelu_erf(g.ctx(), conformer::linear(g.ctx(), n, up));
    ggml_tensor* want_out = ggml_add(g.ctx(), residual, conformer::linear(g.ctx(), x, out));
    ggml_tensor* got_qkv = step_norm_products(g.ctx(), x, norm, {q, k, v}, false);
    ggml_tensor* got_up = step_norm_products(g.ctx(), x, norm, {up}, true);
    ggml_tensor* got_out = step_product_residual(g.ctx(), x, out, residual);
    ASSERT_EQ(ggml_nelements(got_qkv), 3 * d + 3);
    ASSERT_EQ(ggml_nelements(got_up), 4 * d + 1);
    for (const int threads : {1, 2, 3, 8}) {
      for (auto [want, got] : {std::pair{want_qkv, got_qkv}, std::pair{want_up, got_up}, std::pair{want_out, got_out}}) {
        const std::vector<float> a = g.compute(want, threads), b = g.compute(got, threads);
        ASSERT_EQ(a.size(), b.size());
        double worst = 0;
        for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, static_cast<double>(std::abs(a[i] - b[i])));
        EXPECT_LT(worst, 1e-5) << threads << " threads";
      }
    }
  }
}

// The step's self-attention: the new key and value land at the step's row, and the query
// attends the rows the mask lets through, that new one among them, as in double.
TEST(StepFused, SelfAttentionStoresTheStepsRowAndAttendsTheMaskedRows) {
  if (!f16_matvec::available()) GTEST_SKIP() << "the one-column kernel does not run on this CPU";
  constexpr int64_t hd = 64, heads = 8, d = hd * heads, n_ctx = 12, capacity = 10, pos = 6;
  HostGraph g(size_t{64} << 20);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> qkv(3 * d), kc(d * n_ctx), vc(d * n_ctx);
  for (auto* v : {&qkv, &kc, &vc}) {
    for (float& x : *v) x = u(rng);
  }
  ggml_tensor* k = g.tensor({d, n_ctx}, kc, GGML_TYPE_F16);
  ggml_tensor* v = g.tensor({d, n_ctx}, vc, GGML_TYPE_F16);
  // Rows 0-6 visible but row 2, as a mask may leave one out; rows 7-9 not yet written.
  std::vector<float> mask(capacity, -INFINITY);
  for (int64_t t = 0; t <= pos; ++t) mask[static_cast<size_t>(t)] = t == 2 ? -INFINITY : 0.0f;
  ggml_tensor* idx = g.ints({1}, {pos}, GGML_TYPE_I64);
  ASSERT_TRUE(step_self_attention_fits(k, v, hd, heads));
  ggml_tensor* out =
      step_self_attention(g.ctx(), g.tensor({3 * d}, qkv), k, v, idx, g.tensor({capacity}, mask, GGML_TYPE_F16), heads);
  for (const int threads : {1, 3, 8}) {
    const std::vector<float> got = g.compute(out, threads);
    const std::vector<float> ks = HostGraph::read(k), vs = HostGraph::read(v);
    for (int64_t j = 0; j < d; ++j) {
      ASSERT_EQ(ks[static_cast<size_t>(pos * d + j)], ggml_fp16_to_fp32(ggml_fp32_to_fp16(qkv[d + j])));
      ASSERT_EQ(vs[static_cast<size_t>(pos * d + j)], ggml_fp16_to_fp32(ggml_fp32_to_fp16(qkv[2 * d + j])));
    }
    double worst = 0;
    for (int64_t h = 0; h < heads; ++h) {
      std::vector<double> s;
      for (int64_t t = 0; t <= pos; ++t) {
        double dot = 0;
        for (int64_t j = 0; j < hd; ++j) dot += static_cast<double>(qkv[h * hd + j]) * ks[t * d + h * hd + j];
        s.push_back(t == 2 ? -INFINITY : dot / std::sqrt(static_cast<double>(hd)));
      }
      const double top = *std::max_element(s.begin(), s.end());
      double sum = 0;
      for (double& x : s) sum += (x = std::exp(x - top));
      for (int64_t j = 0; j < hd; ++j) {
        double o = 0;
        for (int64_t t = 0; t <= pos; ++t) o += s[static_cast<size_t>(t)] * vs[t * d + h * hd + j];
        worst = std::max(worst, std::abs(o / sum - got[static_cast<size_t>(h * hd + j)]));
      }
    }
    EXPECT_LT(worst, 1e-5) << threads << " threads";
  }
  EXPECT_FALSE(step_self_attention_fits(g.filled({d, n_ctx}, 0.1f), v, hd, heads)) << "F32 cache";
}

TEST(StepFused, LeavesOtherLayersToTheGraphsNodes) {
  HostGraph g;
  const weights::Affine norm{g.filled({64}, 1.0f), g.filled({64}, 0.0f)};
  const weights::Affine f16{g.filled({64, 8}, 0.1f, GGML_TYPE_F16), g.filled({8}, 0.1f)};
  const weights::Affine f32{g.filled({64, 8}, 0.1f), nullptr};
  const weights::Affine narrow{g.filled({32, 8}, 0.1f, GGML_TYPE_F16), nullptr};
  EXPECT_FALSE(step_fused_fits(norm, {f32})) << "F32 matrix";
  EXPECT_FALSE(step_fused_fits(norm, {f16, narrow})) << "matrices of different widths";
  EXPECT_FALSE(step_fused_fits(norm, {f16, f16, f16, f16})) << "four matrices";
  EXPECT_FALSE(step_fused_fits({norm.w, nullptr}, {f16})) << "norm without shift";
  EXPECT_FALSE(step_fused_fits(norm, {{f16.w, g.filled({7}, 0.1f)}})) << "bias of the wrong length";
}

}  // namespace
}  // namespace transcribe::whisper
