#include "engine/core/exact_gelu.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "ggml.h"

namespace transcribe::exact_gelu {
namespace {

using blocks_test::HostGraph;

// Every 509th float of the whole range (both signs, subnormals, infinities, NaNs among
// them) and the branch edges of erff: the lanes' erff against the C library's, bit for
// bit. bench/exact_attention_bench walks every float.
TEST(ExactGelu, ErrorFunctionRoundsAsTheCLibrary) {
  if (!supported()) GTEST_SKIP() << "this CPU or C library is not the one the kernel reproduces";
  std::vector<float> x;
  for (uint64_t b = 0; b <= 0xffffffffu; b += 509) x.push_back(std::bit_cast<float>(static_cast<uint32_t>(b)));
  for (const uint32_t edge : {0x31800000u, 0x3f580000u, 0x3fa00000u, 0x4036db6du, 0x40c00000u, 0x7f800000u}) {
    for (uint32_t d = 0; d < 4; ++d) {
      for (const uint32_t sign : {0u, 0x80000000u}) {
        x.push_back(std::bit_cast<float>((edge + d) | sign));
        x.push_back(std::bit_cast<float>((edge - 1 - d) | sign));
      }
    }
  }
  while (x.size() % 8 != 0) x.push_back(0.5f);
  size_t wrong = 0;
  float first = 0;
  for (size_t i = 0; i < x.size(); i += 8) {
    float y[8];
    erff8(&x[i], y);
    for (size_t l = 0; l < 8; ++l) {
      const float want = std::erf(x[i + l]);
      const bool same = std::bit_cast<uint32_t>(y[l]) == std::bit_cast<uint32_t>(want) ||
                        (std::isnan(want) && std::isnan(y[l]));
      if (!same && wrong++ == 0) first = x[i + l];
    }
  }
  EXPECT_EQ(wrong, 0u) << "first at " << first << " of " << x.size();
}

// Activations over the range a network gives them, an odd count (a last step of fewer
// than eight), and the edges: ggml's operation against ours at several thread counts.
TEST(ExactGelu, GivesGgmlsFloatsBitForBitAtEveryThreadCount) {
  if (!supported()) GTEST_SKIP() << "this CPU or C library is not the one the kernel reproduces";
  std::vector<float> xv;
  for (int i = -40000; i <= 40000; ++i) xv.push_back(static_cast<float>(i) * 0.00025f + 0.00001f);
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-40f, 12.0f, -12.0f, 30.0f, -30.0f, 1e4f, -1e4f, 3.5f,
                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
    xv.push_back(v);
  }
  HostGraph g;
  ggml_tensor* x = g.tensor({static_cast<int64_t>(xv.size())}, xv);
  ASSERT_TRUE(takes(x));
  ggml_tensor* ours = gelu_erf(g.ctx(), x);
  ASSERT_EQ(ours->op, GGML_OP_MAP_CUSTOM1);
  ggml_tensor* want = ggml_gelu_erf(g.ctx(), x);
  for (const int threads : {1, 3, 4}) {
    const std::vector<float> reference = g.compute(want, threads);
    const std::vector<float> got = g.compute(ours, threads);
    ASSERT_EQ(got.size(), reference.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(reference[i]))
          << "x = " << xv[i] << " at " << threads << " threads";
    }
  }
}

// The bias a layer adds before its GELU, in the kernel's pass: rows of a width that is
// no whole number of 8s, against ggml's addition then its GELU.
TEST(ExactGelu, AddsABiasAsGgmlsAdditionRoundsIt) {
  if (!supported()) GTEST_SKIP() << "this CPU or C library is not the one the kernel reproduces";
  constexpr int64_t kWidth = 1155, kRows = 7;
  std::vector<float> xv(static_cast<size_t>(kWidth * kRows)), bv(static_cast<size_t>(kWidth));
  uint32_t state = 99;
  auto next = [&state](float spread) {
    state = state * 1664525u + 1013904223u;
    return spread * (static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f);
  };
  for (auto& v : xv) v = next(6.0f);
  for (auto& v : bv) v = next(0.7f);
  HostGraph g;
  ggml_tensor* x = g.tensor({kWidth, kRows}, xv);
  ggml_tensor* bias = g.tensor({kWidth}, bv);
  ggml_tensor* ours = gelu_erf_biased(g.ctx(), x, bias);
  ASSERT_EQ(ours->op, GGML_OP_MAP_CUSTOM2);
  ggml_tensor* want = ggml_gelu_erf(g.ctx(), ggml_add(g.ctx(), x, bias));
  for (const int threads : {1, 3}) {
    const std::vector<float> reference = g.compute(want, threads);
    const std::vector<float> got = g.compute(ours, threads);
    ASSERT_EQ(got.size(), reference.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(reference[i])) << "value " << i;
    }
  }
  // No bias is the plain operation; a bias of another shape takes ggml's addition.
  EXPECT_EQ(gelu_erf_biased(g.ctx(), x, nullptr)->op, GGML_OP_MAP_CUSTOM1);
  EXPECT_EQ(gelu_erf_biased(g.ctx(), x, x)->src[0]->op, GGML_OP_ADD);
}

TEST(ExactGelu, OtherTensorsTakeGgmlsOperation) {
  HostGraph g;
  EXPECT_FALSE(takes(g.filled({32}, 0.5f, GGML_TYPE_F16))) << "F16 values";
  EXPECT_FALSE(takes(ggml_transpose(g.ctx(), g.filled({4, 8}, 0.5f)))) << "a transposed view";
  EXPECT_FALSE(takes(nullptr));
  EXPECT_EQ(gelu_erf(g.ctx(), g.filled({32}, 0.5f, GGML_TYPE_F16))->op, GGML_OP_UNARY);
}

}  // namespace
}  // namespace transcribe::exact_gelu
