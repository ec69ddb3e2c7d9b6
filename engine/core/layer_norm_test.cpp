#include "engine/core/layer_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "ggml.h"

namespace transcribe::layer_norm {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t n, rows, items;
};

// A conformer's 1024 channels, a width that ends inside an eight-value step, one under a
// step, a single value, fewer rows than threads, and rows over two items.
constexpr Case kCases[] = {{"conformer", 1024, 13, 1}, {"part_step", 37, 5, 1}, {"under_a_step", 5, 4, 1},
                           {"one_value", 1, 3, 1},     {"one_row", 64, 1, 1},  {"two_items", 24, 3, 2}};

TEST(LayerNorm, MatchesTheNormInDoubleAndGgmlsOperations) {
  constexpr float kEps = 1e-5f;
  for (const bool with_bias : {true, false}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(with_bias ? "with a bias" : "without a bias");
      HostGraph g;
      std::vector<float> xv(static_cast<size_t>(c.n * c.rows * c.items)), wv(static_cast<size_t>(c.n)),
          bv(static_cast<size_t>(c.n));
      for (size_t i = 0; i < xv.size(); ++i) xv[i] = 3.0f * std::sin(0.71f * static_cast<float>(i)) + 0.5f;
      for (size_t i = 0; i < wv.size(); ++i) wv[i] = 1.0f + 0.5f * std::cos(0.3f * static_cast<float>(i));
      for (size_t i = 0; i < bv.size(); ++i) bv[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
      ggml_tensor* x = g.tensor({c.n, c.rows, c.items}, xv);
      ggml_tensor* w = g.tensor({c.n}, wv);
      if (!with_bias) bv.assign(bv.size(), 0.0f);
      ggml_tensor* b = with_bias ? g.tensor({c.n}, bv) : nullptr;
      const bool ours = takes(x, w, b);
      if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        ASSERT_TRUE(ours) << c.name;
      }
      ggml_tensor* got_t = normalized(g.ctx(), x, w, b, kEps);
      ggml_tensor* want_t = ggml_mul(g.ctx(), ggml_norm(g.ctx(), x, kEps), w);
      if (b != nullptr) want_t = ggml_add(g.ctx(), want_t, b);
      const std::vector<float> want_ggml = g.compute(want_t);
      for (const int threads : {1, 3, 8}) {
        const std::vector<float> got = g.compute(got_t, threads);
        ASSERT_EQ(got.size(), xv.size());
        for (int64_t r = 0; r < c.rows * c.items; ++r) {
          const float* row = xv.data() + r * c.n;
          double mean = 0, var = 0;
          for (int64_t i = 0; i < c.n; ++i) mean += row[i];
          mean /= static_cast<double>(c.n);
          for (int64_t i = 0; i < c.n; ++i) var += (row[i] - mean) * (row[i] - mean);
          var /= static_cast<double>(c.n);
          for (int64_t i = 0; i < c.n; ++i) {
            const size_t at = static_cast<size_t>(r * c.n + i);
            const double want =
                (row[i] - mean) / std::sqrt(var + kEps) * wv[static_cast<size_t>(i)] + bv[static_cast<size_t>(i)];
            ASSERT_NEAR(got[at], want, 1e-5) << c.name << " row " << r << " value " << i;
            // ggml's AVX2 build does the same arithmetic, step for step.
            if (ours) {
              ASSERT_EQ(got[at], want_ggml[at]) << c.name << " row " << r << " value " << i << " at " << threads;
            }
          }
        }
      }
    }
  }
}

// What the operation does not cover takes ggml's operations.
TEST(LayerNorm, OtherOperandsTakeGgmlsOperations) {
  HostGraph g;
  ggml_tensor* x = g.filled({8, 3}, 0.5f);
  EXPECT_FALSE(takes(x, nullptr, g.filled({8}, 0.0f))) << "no weight";
  EXPECT_FALSE(takes(x, g.filled({8}, 1.0f), g.filled({7}, 0.0f))) << "short bias";
  EXPECT_FALSE(takes(x, g.filled({8}, 1.0f, GGML_TYPE_F16), g.filled({8}, 0.0f))) << "F16 weight";
  EXPECT_FALSE(takes(ggml_transpose(g.ctx(), g.filled({3, 8}, 0.5f)), g.filled({3}, 1.0f), g.filled({3}, 0.0f)))
      << "rows not contiguous";
  ggml_tensor* y = normalized(g.ctx(), x, nullptr, nullptr, 1e-5f);
  EXPECT_EQ(y->op, GGML_OP_NORM);
}

}  // namespace
}  // namespace transcribe::layer_norm
