#include "engine/core/gelu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/exact_attention.h"
#include "ggml.h"

namespace transcribe::gelu {
namespace {

using blocks_test::HostGraph;

double reference(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }

// Values across the range a network's activations take, an odd count (a last step of
// fewer than sixteen), zero, values whose result underflows and large ones.
TEST(Gelu, MatchesTheErrorFunctionFormAcrossTheRange) {
  if (!exact_attention::supported()) GTEST_SKIP() << "no vector expf on this machine";
  std::vector<float> xv;
  for (int i = -4000; i <= 4000; ++i) xv.push_back(static_cast<float>(i) * 0.0025f + 0.0001f);
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 12.0f, -12.0f, 30.0f, -30.0f, 1e4f, -1e4f, 3.5f}) xv.push_back(v);
  HostGraph g;
  ggml_tensor* x = g.tensor({static_cast<int64_t>(xv.size())}, xv);
  ASSERT_TRUE(takes(x));
  ggml_tensor* y = erf_form(g.ctx(), x);
  for (const int threads : {1, 3}) {
    const std::vector<float> got = g.compute(y, threads);
    ASSERT_EQ(got.size(), xv.size());
    for (size_t i = 0; i < xv.size(); ++i) {
      const double want = reference(xv[i]);
      // The polynomial's 1.5e-7 on 1 + erf, scaled by x / 2, and the float's own rounding.
      const double bound = 2e-7 * std::max(1.0, std::abs(static_cast<double>(xv[i])));
      ASSERT_NEAR(got[i], want, bound) << "x = " << xv[i] << " at " << threads << " threads";
      // The negative tail is not a difference of two values near 1: down to x = -5 its
      // relative error stays within 0.3 % (erff's float 1 + erf loses about 10 % there).
      if (xv[i] < -1.0f && xv[i] > -5.0f) {
        ASSERT_NEAR(got[i] / want, 1.0, 3e-3) << "x = " << xv[i];
      }
    }
  }
}

TEST(Gelu, OtherTensorsTakeGgmlsOperation) {
  HostGraph g;
  EXPECT_FALSE(takes(g.filled({32}, 0.5f, GGML_TYPE_F16))) << "F16 values";
  EXPECT_FALSE(takes(ggml_transpose(g.ctx(), g.filled({4, 8}, 0.5f)))) << "a transposed view";
  EXPECT_FALSE(takes(nullptr));
  ggml_tensor* f16 = g.filled({32}, 0.5f, GGML_TYPE_F16);
  EXPECT_EQ(erf_form(g.ctx(), f16)->op, GGML_OP_UNARY);
}

}  // namespace
}  // namespace transcribe::gelu
