#include "engine/core/f16_matvec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/conformer.h"
#include "ggml.h"

namespace transcribe::f16_matvec {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t k, rows;
};

// A decoder's widths (whisper base's 512 and 2048, a token table of odd length), widths
// that end in a 16-value step or a part of one, and a width under one step.
constexpr Case kCases[] = {
    {"whisper_width", 512, 512}, {"whisper_mlp_out", 2048, 512}, {"token_table", 512, 4099}, {"part_step", 100, 7},
    {"one_step_more", 80, 33},   {"under_a_step", 5, 3},          {"one_row", 64, 1},
};

TEST(F16Matvec, MatchesTheProductInDoubleAtEveryThreadCount) {
  for (const Case& c : kCases) {
    HostGraph g(size_t{64} << 20);
    std::mt19937 rng(static_cast<uint32_t>(c.k * 13 + c.rows));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> wv(static_cast<size_t>(c.k * c.rows)), xv(static_cast<size_t>(c.k));
    for (float& v : wv) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(u(rng)));  // values F16 holds exactly
    for (float& v : xv) v = u(rng);
    ggml_tensor* w = g.tensor({c.k, c.rows}, wv, GGML_TYPE_F16);
    ggml_tensor* x = g.tensor({c.k}, xv);
    // Where the CPU has no kernel, the product is ggml's, which rounds the column to F16
    // first: its error is that rounding's, not the kernel's F32 accumulation.
    const bool kernel = takes(w, x);
    if (available()) {
      ASSERT_TRUE(kernel) << c.name;
    }
    const double per_sqrt_k = kernel ? 1e-5 : 1e-3;
    ggml_tensor* got = product(g.ctx(), w, x);
    ASSERT_EQ(got->ne[0], c.rows) << c.name;
    ASSERT_EQ(ggml_nelements(got), c.rows) << c.name;
    for (const int threads : {1, 2, 3, 8}) {
      const std::vector<float> out = g.compute(got, threads);
      double worst = 0;
      for (int64_t r = 0; r < c.rows; ++r) {
        double want = 0;
        for (int64_t i = 0; i < c.k; ++i) {
          want += static_cast<double>(wv[static_cast<size_t>(r * c.k + i)]) * xv[static_cast<size_t>(i)];
        }
        worst = std::max(worst, std::abs(out[static_cast<size_t>(r)] - want));
      }
      EXPECT_LT(worst, per_sqrt_k * std::sqrt(static_cast<double>(c.k))) << c.name << " at " << threads << " threads";
    }
  }
}

// Operands the kernel does not cover build ggml's own product; the shared product of the
// decoders takes the kernel for one column only.
TEST(F16Matvec, TakesOneColumnOfAHostMatrixOnly) {
  HostGraph g;
  ggml_tensor* w = g.filled({64, 16}, 0.5f, GGML_TYPE_F16);
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context* meta = ggml_init(ip);
  ggml_tensor* unplaced = ggml_new_tensor_2d(meta, GGML_TYPE_F16, 64, 16);
  EXPECT_FALSE(takes(w, g.filled({64, 2}, 0.5f))) << "two columns";
  EXPECT_FALSE(takes(g.filled({64, 16}, 0.5f), g.filled({64}, 0.5f))) << "F32 matrix";
  EXPECT_FALSE(takes(unplaced, g.filled({64}, 0.5f))) << "matrix without data";
  EXPECT_FALSE(takes(w, g.filled({64}, 0.5f, GGML_TYPE_F16))) << "F16 column";
  EXPECT_FALSE(takes(ggml_transpose(g.ctx(), w), g.filled({16}, 0.5f))) << "transposed matrix";
  ggml_free(meta);
  if (!available()) GTEST_SKIP() << "the kernel needs AVX-512, or AVX2 with F16C and FMA";
  EXPECT_EQ(conformer::mul_mat_f32acc(g.ctx(), w, g.filled({64}, 0.25f))->op, GGML_OP_CUSTOM);
  EXPECT_EQ(conformer::mul_mat_f32acc(g.ctx(), w, g.filled({64, 3}, 0.25f))->op, GGML_OP_MUL_MAT);
}

}  // namespace
}  // namespace transcribe::f16_matvec
