#include "engine/core/f16_gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/conformer.h"
#include "ggml.h"

namespace transcribe::f16_gemm {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t k, rows, n, n2;
  // Every other column of a wider tensor, instead of adjacent ones.
  bool strided = false;
};

// An encoder's feed-forward and projection widths over 10 and 11 s of frames (cut to 64
// and 48 rows), value counts that end inside a block of 256 or inside eight, rows that
// end inside a panel of sixteen, columns that end inside a tile of six, the fewest
// columns taken, columns over two dimensions and columns that are not adjacent.
constexpr Case kCases[] = {
    {"feed_forward_up", 1024, 64, 125, 1},    {"widest_taken", kMaxValues, 48, 138, 1},
    {"value_tails", 300, 16, 67, 1},          {"one_block_and_one", 257, 33, kMinColumns, 1},
    {"under_eight_values", 5, 37, 65, 1},     {"one_row", 64, 1, 70, 1},
    {"rows_under_a_panel", 40, 7, 69, 1},     {"batched_columns", 96, 20, 22, 3},
    {"strided_columns", 72, 24, 33, 2, true},
};

// What the kernel computes: each output one chain of single-precision fused
// multiply-adds over the values in order, from zero.
std::vector<float> fused_chain(const std::vector<float>& w, const std::vector<float>& x, int64_t k, int64_t rows,
                               int64_t cols) {
  std::vector<float> out(static_cast<size_t>(rows * cols));
  for (int64_t j = 0; j < cols; ++j) {
    for (int64_t r = 0; r < rows; ++r) {
      float s = 0.0f;
      for (int64_t i = 0; i < k; ++i)
        s = std::fma(w[static_cast<size_t>(r * k + i)], x[static_cast<size_t>(j * k + i)], s);
      out[static_cast<size_t>(j * rows + r)] = s;
    }
  }
  return out;
}

// `got` is the kernel's operation, of shape `ne`, and gives `want` bit for bit at every
// thread count.
void expect_kernel_gives(HostGraph& g, ggml_tensor* got, const std::vector<int64_t>& ne, const std::vector<float>& want,
                         const char* name) {
  ASSERT_EQ(got->op, GGML_OP_CUSTOM) << name;
  for (size_t d = 0; d < ne.size(); ++d) ASSERT_EQ(got->ne[d], ne[d]) << name << " dimension " << d;
  for (const int threads : {1, 2, 3, 8}) {
    const std::vector<float> out = g.compute(got, threads);
    ASSERT_EQ(out.size(), want.size()) << name;
    int64_t wrong = 0;
    for (size_t i = 0; i < out.size(); ++i) wrong += out[i] != want[i] ? 1 : 0;
    EXPECT_EQ(wrong, 0) << name << " at " << threads << " threads";
  }
}

TEST(F16Gemm, EachOutputIsOneFusedChainAtEveryThreadCount) {
  if (!available()) GTEST_SKIP() << "the kernel needs AVX2 with F16C and FMA, and ggml built without AVX-512";
  for (const Case& c : kCases) {
    HostGraph g(size_t{128} << 20);
    std::mt19937 rng(static_cast<uint32_t>(c.k * 31 + c.rows * 7 + c.n));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t cols = c.n * c.n2;
    std::vector<float> wv(static_cast<size_t>(c.k * c.rows)), xv(static_cast<size_t>(c.k * cols));
    for (float& v : wv) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(u(rng)));  // values F16 holds exactly
    for (float& v : xv) v = u(rng);
    ggml_tensor* w = g.tensor({c.k, c.rows}, wv, GGML_TYPE_F16);
    ggml_tensor* x = nullptr;
    if (c.strided) {
      // The wanted columns at the even places of a tensor twice as wide.
      std::vector<float> wide(static_cast<size_t>(c.k * cols * 2), 1e6f);
      for (int64_t j = 0; j < cols; ++j) {
        std::copy_n(xv.begin() + j * c.k, c.k, wide.begin() + 2 * j * c.k);
      }
      ggml_tensor* all = g.tensor({c.k, 2 * c.n, c.n2}, wide);
      x = ggml_view_3d(g.ctx(), all, c.k, c.n, c.n2, all->nb[1] * 2, all->nb[2], 0);
    } else {
      x = g.tensor({c.k, c.n, c.n2}, xv);
    }
    ASSERT_TRUE(takes(w, x)) << c.name;
    ggml_tensor* got = product(g.ctx(), w, x);
    expect_kernel_gives(g, got, {c.rows, c.n, c.n2}, fused_chain(wv, xv, c.k, c.rows, cols), c.name);
  }
}

// Two matrices by one packing of the same columns give what each product packing them
// itself gives.
TEST(F16Gemm, ProductsSharingOnePackingMatchTheirOwn) {
  if (!available()) GTEST_SKIP() << "the kernel needs AVX2 with F16C and FMA, and ggml built without AVX-512";
  HostGraph g(size_t{64} << 20);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> a(96 * 40), b(96 * 24), xv(96 * 70);
  for (float& v : a) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(u(rng)));
  for (float& v : b) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(u(rng)));
  for (float& v : xv) v = u(rng);
  ggml_tensor* wa = g.tensor({96, 40}, a, GGML_TYPE_F16);
  ggml_tensor* wb = g.tensor({96, 24}, b, GGML_TYPE_F16);
  ggml_tensor* x = g.tensor({96, 70}, xv);
  ggml_tensor* packed = packed_columns(g.ctx(), x);
  for (ggml_tensor* w : {wa, wb}) {
    const std::vector<float> shared = g.compute(product(g.ctx(), w, x, packed), 3);
    EXPECT_EQ(shared, g.compute(product(g.ctx(), w, x), 3));
  }
}

// A stack of F32 matrices, each by its own item's columns: the attention's position
// scores (eight heads of 128 values, 288 positions by 138 frames, cut to 40 positions),
// values and rows with tails, and columns ending inside a tile.
TEST(F16Gemm, EachOutputOfAStackIsOneFusedChainAtEveryThreadCount) {
  if (!available()) GTEST_SKIP() << "the kernel needs AVX2 with F16C and FMA, and ggml built without AVX-512";
  struct Stack {
    const char* name;
    int64_t k, rows, n, items;
  };
  constexpr Stack kStacks[] = {{"position_scores", 128, 40, 138, 8}, {"tails", 300, 21, 67, 3}, {"one_item", 7, 3, 64, 1}};
  for (const Stack& c : kStacks) {
    HostGraph g(size_t{128} << 20);
    std::mt19937 rng(static_cast<uint32_t>(c.k + c.rows + c.n + c.items));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> wv(static_cast<size_t>(c.k * c.rows * c.items)), xv(static_cast<size_t>(c.k * c.n * c.items));
    for (float& v : wv) v = u(rng);
    for (float& v : xv) v = u(rng);
    ggml_tensor* w = g.tensor({c.k, c.rows, c.items}, wv);
    ggml_tensor* x = g.tensor({c.k, c.n, c.items}, xv);
    ASSERT_TRUE(takes_stack(w, x)) << c.name;
    ggml_tensor* got = product_stack(g.ctx(), w, x);
    std::vector<float> want;
    for (int64_t s = 0; s < c.items; ++s) {
      const std::vector<float> ws(wv.begin() + s * c.k * c.rows, wv.begin() + (s + 1) * c.k * c.rows);
      const std::vector<float> xs(xv.begin() + s * c.k * c.n, xv.begin() + (s + 1) * c.k * c.n);
      const std::vector<float> part = fused_chain(ws, xs, c.k, c.rows, c.n);
      want.insert(want.end(), part.begin(), part.end());
    }
    expect_kernel_gives(g, got, {c.rows, c.n, c.items}, want, c.name);
  }
  HostGraph g;
  EXPECT_FALSE(takes_stack(g.filled({64, 16, 2}, 0.5f), g.filled({64, kMinColumns - 1, 2}, 0.5f))) << "few columns";
  EXPECT_FALSE(takes_stack(g.filled({64, 16, 2}, 0.5f), g.filled({64, kMinColumns, 3}, 0.5f))) << "other items";
  EXPECT_FALSE(takes_stack(g.filled({64, 16, 2}, 0.5f, GGML_TYPE_F16), g.filled({64, kMinColumns, 2}, 0.5f)))
      << "F16 matrices";
}

// Operands the kernel does not cover build ggml's own product, with the same result
// shape; the shared product of the encoders takes the kernel for many columns only.
TEST(F16Gemm, TakesManyColumnsOfAHostMatrixOnly) {
  // A context that places no data: its matrix has none to multiply.
  const std::unique_ptr<ggml_context, decltype(&ggml_free)> meta(ggml_init({size_t{1} << 20, nullptr, true}),
                                                                 &ggml_free);
  ggml_tensor* unplaced = ggml_new_tensor_2d(meta.get(), GGML_TYPE_F16, 64, 16);
  HostGraph g;
  ggml_tensor* w = g.filled({64, 16}, 0.5f, GGML_TYPE_F16);
  ggml_tensor* many = g.filled({64, kMinColumns}, 0.5f);
  EXPECT_FALSE(takes(w, g.filled({64, kMinColumns - 1}, 0.5f))) << "too few columns";
  EXPECT_FALSE(takes(g.filled({64, 16}, 0.5f), many)) << "F32 matrix";
  EXPECT_FALSE(takes(unplaced, many)) << "matrix without data";
  EXPECT_FALSE(takes(w, g.filled({64, kMinColumns}, 0.5f, GGML_TYPE_F16))) << "F16 columns";
  EXPECT_FALSE(takes(g.filled({64, 16, 2}, 0.5f, GGML_TYPE_F16), many)) << "a stack of matrices";
  EXPECT_FALSE(
      takes(g.filled({kMaxValues + 1, 16}, 0.5f, GGML_TYPE_F16), g.filled({kMaxValues + 1, kMinColumns}, 0.5f)))
      << "more values a column than the kernel is faster for";
  EXPECT_FALSE(takes(w, ggml_transpose(g.ctx(), g.filled({kMinColumns, 64}, 0.5f)))) << "columns not adjacent";
  ggml_tensor* declined = product(g.ctx(), w, g.filled({64, 2}, 0.5f));
  EXPECT_EQ(declined->op, GGML_OP_MUL_MAT);
  EXPECT_EQ(declined->ne[0], 16);
  EXPECT_EQ(declined->ne[1], 2);
  if (!available()) GTEST_SKIP() << "the kernel needs AVX2 with F16C and FMA, and ggml built without AVX-512";
  EXPECT_EQ(conformer::mul_mat_f32acc(g.ctx(), w, many)->op, GGML_OP_CUSTOM);
  EXPECT_EQ(conformer::mul_mat_f32acc(g.ctx(), w, g.filled({64, 3}, 0.25f))->op, GGML_OP_MUL_MAT);
}

}  // namespace
}  // namespace transcribe::f16_gemm
