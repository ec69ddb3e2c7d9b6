#include "engine/core/exact_attention.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/exact_attention_avx2.h"
#include "ggml.h"

namespace transcribe::exact_attention {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t dk, dv, q_rows, kv_rows, heads, kv_heads;
  float spread;  // inputs uniform in [-spread, spread]
};

// Moonshine tiny's encoder (width 36, 8 heads) at the lengths a clip gives, rows that
// fill no whole group of 16 or only part of the last one, and other widths of ggml's
// per-pair kernel; large inputs push many exponentials off the library's fast path.
constexpr Case kCases[] = {
    {"tiny_jfk", 36, 36, 458, 458, 8, 8, 2.0f},
    {"tiny_short", 36, 36, 37, 37, 8, 8, 2.0f},
    {"tiny_one_row", 36, 36, 1, 1, 8, 8, 2.0f},
    {"tiny_under_a_group", 36, 36, 9, 9, 8, 8, 2.0f},
    {"tiny_wide_scores", 36, 36, 100, 100, 8, 8, 12.0f},
    {"fewer_keys_than_rows", 36, 36, 70, 23, 8, 8, 2.0f},
    {"shared_kv_heads", 36, 36, 50, 50, 8, 2, 2.0f},
    {"width_52", 52, 52, 65, 65, 8, 8, 2.0f},
    {"width_20", 20, 20, 40, 40, 4, 4, 2.0f},
    {"width_7", 7, 7, 40, 40, 2, 2, 2.0f},
    {"width_63", 63, 63, 33, 33, 2, 2, 2.0f},
    {"value_wider_than_key", 24, 44, 40, 40, 2, 2, 2.0f},
    // A decoder step's cross-attention: one query row per head over the encoder's frames
    // (up to 511: from 512 keys on ggml splits a lone row's keys over its threads).
    {"step_over_jfk", 36, 36, 1, 458, 8, 8, 2.0f},
    {"step_over_a_part_pass", 36, 36, 1, 37, 8, 8, 2.0f},
    {"step_over_511", 36, 36, 1, 511, 8, 8, 2.0f},
    {"step_wide_scores", 36, 36, 1, 200, 8, 8, 12.0f},
    {"three_rows", 36, 36, 3, 100, 8, 8, 2.0f},
    {"step_width_52", 52, 52, 1, 90, 8, 8, 2.0f},
    {"step_value_wider_than_key", 24, 44, 1, 40, 2, 2, 2.0f},
};

std::vector<float> uniform(size_t n, float spread, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-spread, spread);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// The encoder's layout: projections [width, heads, rows] read through a permuted view.
ggml_tensor* heads_view(HostGraph& g, int64_t width, int64_t heads, int64_t rows, float spread, std::mt19937& rng) {
  ggml_tensor* t = g.tensor({width, heads, rows}, uniform(static_cast<size_t>(width * heads * rows), spread, rng));
  return ggml_permute(g.ctx(), t, 0, 2, 1, 3);
}

std::vector<float> raw(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  std::memcpy(v.data(), t->data, ggml_nbytes(t));
  return v;
}

TEST(ExactAttention, GivesGgmlsFloatsBitForBitAtEveryThreadCount) {
  if (!kernel_supported()) GTEST_SKIP() << "this CPU or this ggml build is not the one the kernel reproduces";
  for (const Case& c : kCases) {
    HostGraph g(size_t{256} << 20);
    std::mt19937 rng(static_cast<uint32_t>(c.dk * 1000 + c.q_rows));
    ggml_tensor* q = heads_view(g, c.dk, c.heads, c.q_rows, c.spread, rng);
    ggml_tensor* k = heads_view(g, c.dk, c.kv_heads, c.kv_rows, c.spread, rng);
    ggml_tensor* v = heads_view(g, c.dv, c.kv_heads, c.kv_rows, c.spread, rng);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.dk));
    ASSERT_TRUE(exact(q, k, v)) << c.name;

    ggml_tensor* want = ggml_flash_attn_ext(g.ctx(), q, k, v, nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(want, GGML_PREC_F32);
    ggml_tensor* got = flash_attn(g.ctx(), q, k, v, scale);
    ASSERT_EQ(got->op, GGML_OP_CUSTOM) << c.name;
    ASSERT_TRUE(ggml_are_same_shape(got, want)) << c.name;
    for (const int threads : {1, 2, 4}) {
      g.compute(want, threads);
      const std::vector<float> reference = raw(want);
      g.compute(got, threads);
      const std::vector<float> ours = raw(got);
      size_t first_diff = reference.size();
      for (size_t i = 0; i < reference.size() && first_diff == reference.size(); ++i) {
        if (std::bit_cast<uint32_t>(reference[i]) != std::bit_cast<uint32_t>(ours[i])) first_diff = i;
      }
      EXPECT_EQ(std::memcmp(reference.data(), ours.data(), reference.size() * sizeof(float)), 0)
          << c.name << " at " << threads << " threads: first difference at " << first_diff << " ("
          << (first_diff < reference.size() ? reference[first_diff] : 0.0f) << " against "
          << (first_diff < reference.size() ? ours[first_diff] : 0.0f) << ")";
    }
  }
}

// Operands the kernel does not reproduce build ggml's own operation.
TEST(ExactAttention, LeavesOtherCasesToGgml) {
  HostGraph g;
  std::mt19937 rng(7);
  struct Other {
    const char* name;
    int64_t width;
    ggml_type kv_type;
  };
  for (const Other& o : {Other{"tiled_width_32", 32, GGML_TYPE_F32}, Other{"width_64", 64, GGML_TYPE_F32},
                         Other{"f16_keys", 36, GGML_TYPE_F16}}) {
    ggml_tensor* q = heads_view(g, o.width, 2, 20, 1.0f, rng);
    ggml_tensor* kt = g.tensor({o.width, 2, 20}, uniform(static_cast<size_t>(o.width * 40), 1.0f, rng), o.kv_type);
    ggml_tensor* k = ggml_permute(g.ctx(), kt, 0, 2, 1, 3);
    EXPECT_FALSE(exact(q, k, k)) << o.name;
    EXPECT_EQ(flash_attn(g.ctx(), q, k, k, 0.5f)->op, GGML_OP_FLASH_ATTN_EXT) << o.name;
  }
  // One query row over a cache of 512 or more keys: ggml splits the keys over threads.
  ggml_tensor* q = heads_view(g, 36, 2, 1, 1.0f, rng);
  ggml_tensor* k = heads_view(g, 36, 2, 512, 1.0f, rng);
  EXPECT_FALSE(exact(q, k, k));
}

// Every 61st float from -104 (below which expf is zero) up to zero, and the edges; the
// whole range is checked by bench/exact_attention_bench.
TEST(ExactAttention, ExponentialRoundsAsTheCLibrary) {
  if (!kernel_supported()) GTEST_SKIP() << "this CPU or this ggml build is not the one the kernel reproduces";
  // The form that runs here: sixteen lanes, or the AVX2 form's eight twice.
  auto expf16 = [](const float* in, float* out) {
    if (supported()) {
      exact_attention::expf16(in, out);
    } else {
      avx2::expf8(in, out);
      avx2::expf8(in + 8, out + 8);
    }
  };
  const uint32_t from = std::bit_cast<uint32_t>(-0.0f);
  const uint32_t to = std::bit_cast<uint32_t>(-104.0f);
  std::vector<float> x;
  for (uint32_t b = from; b <= to; b += 61) x.push_back(std::bit_cast<float>(b));
  for (const float e : {0.0f, -0.0f, -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                        -87.99999f, -88.0f, -103.27893f, -103.97208f, -103.97209f, -150.0f, 1e-30f, 0.5f, 88.7f, 89.0f}) {
    x.push_back(e);
  }
  while (x.size() % 16 != 0) x.push_back(-1.0f);
  size_t wrong = 0;
  float first = 0;
  for (size_t i = 0; i < x.size(); i += 16) {
    float y[16];
    expf16(&x[i], y);
    for (size_t l = 0; l < 16; ++l) {
      if (std::bit_cast<uint32_t>(y[l]) != std::bit_cast<uint32_t>(std::exp(x[i + l])) && wrong++ == 0) first = x[i + l];
    }
  }
  EXPECT_EQ(wrong, 0u) << "first at " << first;
}

}  // namespace
}  // namespace transcribe::exact_attention
