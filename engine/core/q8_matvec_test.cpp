#include "engine/core/q8_matvec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::q8_matvec {
namespace {

using blocks_test::HostGraph;

constexpr int kThreads[] = {1, 2, 3, 8};

// A Q8_0 matrix [k, rows] quantised by ggml from the given floats.
ggml_tensor* q8_matrix(HostGraph& g, int64_t k, int64_t rows, const std::vector<float>& values) {
  ggml_tensor* w = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, k, rows);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), w->data, 0, rows, k, nullptr);
  return w;
}

std::vector<float> normal_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// A row's scale set to F16 NaN: its logit comes out NaN, as a damaged file would give it.
void poison_row(ggml_tensor* w, int64_t row) {
  const uint16_t nan_f16 = 0x7e00;
  std::memcpy(static_cast<char*>(w->data) + row * w->nb[1], &nan_f16, sizeof nan_f16);
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Shape {
  const char* name;
  int64_t k, rows;
};

// One block and many, rows in whole passes of four and not (under one pass, one over),
// and the widths of a small decoder's step: its fused projections, its feed-forward
// halves and its vocabulary head.
constexpr Shape kShapes[] = {
    {"one_block_one_row", 32, 1},   {"one_block_under_a_pass", 32, 3}, {"two_blocks_one_over", 64, 5},
    {"d_model", 288, 288},          {"qkv", 288, 864},                 {"fc1", 288, 2304},
    {"fc2", 1152, 288},             {"odd_rows", 96, 4099},            {"head", 288, 32768},
};

TEST(Q8Matvec, GivesGgmlsProductBitForBitAtEveryThreadCount) {
  for (const Shape& s : kShapes) {
    HostGraph g(size_t{96} << 20);
    std::vector<float> wv = normal_values(static_cast<size_t>(s.k * s.rows), static_cast<uint32_t>(s.k + s.rows));
    // A zero row (scale 0) and a column block of zeros take the kernel's scale-0 path.
    if (s.rows > 2) std::fill_n(wv.begin() + s.k, s.k, 0.0f);
    std::vector<float> xv = normal_values(static_cast<size_t>(s.k), static_cast<uint32_t>(s.rows), 3.0f);
    if (s.k > 32) std::fill_n(xv.begin(), 32, 0.0f);
    ggml_tensor* w = q8_matrix(g, s.k, s.rows, wv);
    ggml_tensor* x = g.tensor({s.k}, xv);
    if (available()) {
      ASSERT_TRUE(takes(w, x)) << s.name;
    }
    ggml_tensor* ours = product(g.ctx(), w, x);
    ggml_tensor* theirs = ggml_mul_mat(g.ctx(), w, x);
    ASSERT_EQ(ggml_nelements(ours), s.rows) << s.name;
    for (const int threads : kThreads) {
      const std::vector<float> got = g.compute(ours, threads);
      const std::vector<float> want = g.compute(theirs, threads);
      int64_t differ = 0, first = -1;
      for (int64_t r = 0; r < s.rows; ++r) {
        if (!same_bits(got[static_cast<size_t>(r)], want[static_cast<size_t>(r)])) {
          if (first < 0) first = r;
          ++differ;
        }
      }
      EXPECT_EQ(differ, 0) << s.name << " at " << threads << " threads, first row " << first;
    }
  }
}

struct HeadCase {
  const char* name;
  int64_t k, rows;
  bool alike;                   // every row the same: all of them tie
  std::vector<int64_t> top;     // rows set alike and largest: a tie among them
  std::vector<int64_t> nan_at;  // rows whose logit is NaN
};

// ggml's argmax keeps the last of equal maxima, NaN restarts its running maximum; the
// head's chunks meet at 256 rows.
const HeadCase kHeads[] = {
    {"head_random", 288, 32768, false, {}, {}},
    {"tie_in_one_chunk", 288, 32768, false, {10, 20}, {}},
    {"tie_across_chunks", 288, 32768, false, {10, 3000, 32767}, {}},
    {"every_row_alike", 64, 1000, true, {}, {}},
    {"odd_rows_tie", 96, 4099, false, {4098, 7}, {}},
    {"nan_before_the_maximum", 288, 4096, false, {3000}, {5}},
    {"nan_after_the_maximum", 288, 4096, false, {5}, {3000, 3001}},
    {"one_row", 32, 1, false, {}, {}},
};

TEST(Q8Matvec, FusedArgmaxPicksGgmlsIndex) {
  for (const HeadCase& c : kHeads) {
    HostGraph g(size_t{96} << 20);
    std::vector<float> wv = c.alike ? std::vector<float>(static_cast<size_t>(c.k * c.rows), 0.25f)
                                  : normal_values(static_cast<size_t>(c.k * c.rows), static_cast<uint32_t>(c.rows));
    const std::vector<float> xv(static_cast<size_t>(c.k), 1.0f);
    for (const int64_t r : c.top) std::fill_n(wv.begin() + r * c.k, c.k, 1.0f);
    ggml_tensor* w = q8_matrix(g, c.k, c.rows, wv);
    for (const int64_t r : c.nan_at) poison_row(w, r);
    ggml_tensor* x = g.tensor({c.k}, xv);
    ggml_tensor* ours = argmax_of_product(g.ctx(), w, x);
    ggml_tensor* theirs = ggml_argmax(g.ctx(), ggml_mul_mat(g.ctx(), w, x));
    ASSERT_EQ(ours->type, GGML_TYPE_I32) << c.name;
    ASSERT_EQ(ggml_nelements(ours), 1) << c.name;
    for (const int threads : kThreads) {
      ggml_cgraph* gf = g.new_graph();
      ggml_build_forward_expand(gf, ours);
      ggml_build_forward_expand(gf, theirs);
      ASSERT_EQ(ggml_graph_compute_with_ctx(g.ctx(), gf, threads), GGML_STATUS_SUCCESS);
      const int32_t got = *static_cast<const int32_t*>(ours->data);
      const int32_t want = *static_cast<const int32_t*>(theirs->data);
      EXPECT_EQ(got, want) << c.name << " at " << threads << " threads";
      if (!c.top.empty() && c.nan_at.empty()) {
        EXPECT_EQ(want, *std::max_element(c.top.begin(), c.top.end())) << c.name << ": the last of the tie";
      }
      if (c.alike) EXPECT_EQ(want, c.rows - 1) << c.name << ": the last of the tie";
    }
  }
}

// The kernel checks itself against ggml's dot product at first use and stands down if
// they differ: where ggml runs its AVX2 dot product, a kernel that stood down is a fault.
TEST(Q8Matvec, RunsWhereGgmlRunsItsAvx2DotProduct) {
  __builtin_cpu_init();
  ggml_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || ggml_cpu_has_avx2() == 0 ||
      ggml_cpu_has_f16c() == 0) {
    GTEST_SKIP() << "ggml runs another dot product on this CPU";
  }
  EXPECT_TRUE(available());
}

// Operands the kernel does not cover build ggml's own operations.
TEST(Q8Matvec, TakesOneColumnOfAHostQ8Matrix) {
  HostGraph g;
  ggml_tensor* w = q8_matrix(g, 64, 8, normal_values(64 * 8, 1));
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context* meta = ggml_init(ip);
  ggml_tensor* unplaced = ggml_new_tensor_2d(meta, GGML_TYPE_Q8_0, 64, 8);
  struct Refused {
    const char* name;
    ggml_tensor* weight;
    ggml_tensor* x;
  };
  const Refused refused[] = {
      {"two columns", w, g.filled({64, 2}, 0.5f)},
      {"F16 matrix", g.filled({64, 8}, 0.5f, GGML_TYPE_F16), g.filled({64}, 0.5f)},
      {"matrix without data", unplaced, g.filled({64}, 0.5f)},
      {"F16 column", w, g.filled({64}, 0.5f, GGML_TYPE_F16)},
      {"column of another width", w, g.filled({32}, 0.5f)},
      {"a view of every other row", ggml_view_2d(g.ctx(), w, 64, 4, 2 * w->nb[1], 0), g.filled({64}, 0.5f)},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(takes(r.weight, r.x)) << r.name;
  }
  ggml_free(meta);
  if (!available()) GTEST_SKIP() << "the kernel needs AVX2 with F16C and FMA and ggml's AVX2 dot product";
  EXPECT_EQ(product(g.ctx(), w, g.filled({64}, 0.25f))->op, GGML_OP_CUSTOM);
  EXPECT_EQ(product(g.ctx(), w, g.filled({64, 3}, 0.25f))->op, GGML_OP_MUL_MAT);
  EXPECT_EQ(argmax_of_product(g.ctx(), w, g.filled({64, 3}, 0.25f))->op, GGML_OP_ARGMAX);
}

}  // namespace
}  // namespace transcribe::q8_matvec
