#include "engine/core/q8_gemm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "ggml.h"

namespace transcribe::q8_gemm {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t k, rows, n;
  // Columns handed over already quantised (as the encoder's frames are for the cross
  // keys and values), not as F32.
  bool quantised_columns = false;
  // Every byte from -128 to 127 and any scale, not only what ggml's quantiser writes.
  bool raw_bytes = false;
};

// Moonshine tiny's encoder products over jfk's 458 frames (cut to fewer rows), one block
// and many, rows that end inside a tile of four and inside a block of sixteen, columns
// that end inside a pair, two columns (the fewest taken), one row, and columns given as
// Q8_0. The raw cases hold bytes of -128, whose magnitude does not fit a signed byte.
constexpr Case kCases[] = {
    {"queries_keys_values", 288, 96, 458},
    {"feed_forward_down", 1152, 40, 131},
    {"one_block", 32, 9, 65},
    {"many_blocks", 4096, 5, 7},
    {"rows_in_a_tile", 96, 3, 33},
    {"two_rows", 64, 2, 3},
    {"one_row", 160, 1, 66},
    {"two_columns", 288, 13, 2},
    {"odd_columns", 1024, 12, 129},
    {"quantised_columns", 288, 21, 97, true},
    {"raw_bytes", 1216, 11, 70, false, true},
    {"raw_quantised_columns", 96, 7, 37, true, true},
};

// A Q8_0 tensor [k, rows]: quantised from F32 by ggml, or raw blocks (F16 scales in
// [-2, 2], every byte value).
ggml_tensor* q8_tensor(HostGraph& g, int64_t k, int64_t rows, bool raw, std::mt19937& rng) {
  ggml_tensor* t = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, k, rows);
  if (raw) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> scale(-2.0f, 2.0f);
    auto* p = static_cast<uint8_t*>(t->data);
    for (int64_t blk = 0; blk < k / 32 * rows; ++blk, p += 34) {
      const ggml_fp16_t d = ggml_fp32_to_fp16(scale(rng));
      std::memcpy(p, &d, sizeof d);
      for (int i = 0; i < 32; ++i) p[2 + i] = static_cast<uint8_t>(byte(rng));
    }
    return t;
  }
  std::normal_distribution<float> v(0.0f, 1.0f);
  std::vector<float> f(static_cast<size_t>(k * rows));
  for (float& x : f) x = v(rng);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, f.data(), t->data, 0, rows, k, nullptr);
  return t;
}

// The kernel against ggml's own product through a graph, every output bit for bit.
TEST(Q8Gemm, GivesGgmlsProductBitForBitAtEveryThreadCount) {
  if (!available()) GTEST_SKIP() << "the kernel needs AVX2, F16C and FMA, and ggml's AVX2 build with its blocked kernels";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostGraph g(size_t{128} << 20);
    std::mt19937 rng(static_cast<uint32_t>(c.k * 131 + c.rows * 17 + c.n));
    ggml_tensor* w = q8_tensor(g, c.k, c.rows, c.raw_bytes, rng);
    ggml_tensor* x = nullptr;
    if (c.quantised_columns) {
      x = q8_tensor(g, c.k, c.n, c.raw_bytes, rng);
    } else {
      std::normal_distribution<float> v(0.0f, 3.0f);
      std::vector<float> xv(static_cast<size_t>(c.k * c.n));
      for (float& f : xv) f = v(rng);
      x = g.tensor({c.k, c.n}, xv);
    }
    ASSERT_TRUE(takes(w, x));
    ggml_tensor* ours = product(g.ctx(), w, x);
    ASSERT_EQ(ours->op, GGML_OP_CUSTOM);
    ASSERT_EQ(ours->ne[0], c.rows);
    ASSERT_EQ(ours->ne[1], c.n);
    ggml_tensor* theirs = ggml_mul_mat(g.ctx(), w, x);
    for (const int threads : {1, 2, 3, 8}) {
      const std::vector<float> want = g.compute(theirs, threads);
      const std::vector<float> got = g.compute(ours, threads);
      ASSERT_EQ(got.size(), want.size());
      int64_t wrong = 0;
      for (size_t i = 0; i < got.size(); ++i) wrong += std::memcmp(&got[i], &want[i], sizeof(float)) != 0 ? 1 : 0;
      EXPECT_EQ(wrong, 0) << "at " << threads << " threads";
    }
  }
}

// What the kernel leaves to ggml: one column (ggml takes another product for it), other
// weight types, and columns of more than two dimensions.
TEST(Q8Gemm, LeavesOtherShapesAndTypesToGgml) {
  HostGraph g;
  std::mt19937 rng(3);
  constexpr int64_t k = 64;
  ggml_tensor* w = q8_tensor(g, k, 8, false, rng);
  ggml_tensor* f16 = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F16, k, 8);
  const struct {
    const char* name;
    ggml_tensor* weight;
    ggml_tensor* x;
  } kLeft[] = {
      {"one_column", w, ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, k, 1)},
      {"f16_weight", f16, ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, k, 8)},
      {"three_dimensions", w, ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, k, 4, 2)},
      {"f16_columns", w, ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F16, k, 8)},
  };
  for (const auto& c : kLeft) {
    EXPECT_FALSE(takes(c.weight, c.x)) << c.name;
    EXPECT_EQ(product(g.ctx(), c.weight, c.x)->op, GGML_OP_MUL_MAT) << c.name;
  }
  // One column still gives ggml's product.
  std::vector<float> xv(k);
  for (size_t i = 0; i < xv.size(); ++i) xv[i] = 0.25f * static_cast<float>(i % 9) - 1.0f;
  ggml_tensor* x = g.tensor({k, 1}, xv);
  EXPECT_EQ(g.compute(product(g.ctx(), w, x), 2), g.compute(ggml_mul_mat(g.ctx(), w, x), 2));
}

}  // namespace
}  // namespace transcribe::q8_gemm
