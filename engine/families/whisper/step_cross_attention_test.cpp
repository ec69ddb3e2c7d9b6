#include "engine/families/whisper/step_cross_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "ggml.h"

namespace transcribe::whisper {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t head_dim, heads, keys;
  float spread;  // query and keys uniform in [-spread, spread]
};

// Whisper's widths (64-wide heads: base's 8, large's 20) over a 30 s window's 1500
// frames and over lengths that leave a part run, a single key, and scores spread wide
// enough that one key takes nearly all the weight.
constexpr Case kCases[] = {
    {"base_window", 64, 8, 1500, 1.0f}, {"large_heads", 64, 20, 300, 1.0f}, {"part_run", 64, 8, 37, 1.0f},
    {"run_and_one", 64, 8, 65, 1.0f},   {"one_key", 64, 8, 1, 1.0f},        {"narrow_heads", 16, 2, 130, 1.0f},
    {"wide_heads", 128, 4, 200, 1.0f},  {"peaked_scores", 64, 8, 500, 6.0f},
};

// The attention in double over the F16 values as stored.
std::vector<double> reference(const std::vector<float>& q, const std::vector<ggml_fp16_t>& k,
                              const std::vector<ggml_fp16_t>& v, int64_t hd, int64_t heads, int64_t keys) {
  const int64_t d = hd * heads;
  std::vector<double> out(static_cast<size_t>(d));
  for (int64_t h = 0; h < heads; ++h) {
    std::vector<double> s(static_cast<size_t>(keys));
    double m = -INFINITY;
    for (int64_t t = 0; t < keys; ++t) {
      double dot = 0;
      for (int64_t j = 0; j < hd; ++j) {
        dot += static_cast<double>(q[static_cast<size_t>(h * hd + j)]) *
               ggml_fp16_to_fp32(k[static_cast<size_t>(t * d + h * hd + j)]);
      }
      s[static_cast<size_t>(t)] = dot / std::sqrt(static_cast<double>(hd));
      m = std::max(m, s[static_cast<size_t>(t)]);
    }
    double sum = 0;
    for (double& x : s) sum += (x = std::exp(x - m));
    for (int64_t j = 0; j < hd; ++j) {
      double o = 0;
      for (int64_t t = 0; t < keys; ++t) {
        o += s[static_cast<size_t>(t)] * ggml_fp16_to_fp32(v[static_cast<size_t>(t * d + h * hd + j)]);
      }
      out[static_cast<size_t>(h * hd + j)] = o / sum;
    }
  }
  return out;
}

TEST(StepCrossAttention, MatchesTheAttentionInDoubleAtEveryThreadCount) {
  if (!__builtin_cpu_supports("avx512f") && !__builtin_cpu_supports("avx2")) {
    GTEST_SKIP() << "the kernel needs AVX-512 or AVX2";
  }
  for (const Case& c : kCases) {
    HostGraph g(size_t{64} << 20);
    std::mt19937 rng(static_cast<uint32_t>(c.keys * 7 + c.heads));
    std::uniform_real_distribution<float> u(-c.spread, c.spread);
    const int64_t d = c.head_dim * c.heads;
    std::vector<float> qv(static_cast<size_t>(d));
    for (float& x : qv) x = u(rng);
    // The cache holds more rows than the encoder gave (its padding), which must not count.
    const int64_t rows = c.keys + 5;
    std::vector<ggml_fp16_t> kv[2];
    ggml_tensor* cache[2];
    for (int i = 0; i < 2; ++i) {
      kv[i].resize(static_cast<size_t>(d * rows));
      for (auto& x : kv[i]) x = ggml_fp32_to_fp16(i == 0 ? u(rng) : u(rng) / c.spread);
      cache[i] = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F16, d, rows);
      std::memcpy(cache[i]->data, kv[i].data(), kv[i].size() * sizeof(ggml_fp16_t));
      cache[i] = ggml_view_2d(g.ctx(), cache[i], d, c.keys, cache[i]->nb[1], 0);
    }
    ASSERT_TRUE(step_cross_attention_fits(cache[0], cache[1], c.head_dim, c.heads)) << c.name;
    ggml_tensor* q = g.tensor({d}, qv);
    ggml_tensor* out = step_cross_attention(g.ctx(), q, cache[0], cache[1], c.head_dim);
    ASSERT_EQ(out->ne[0], d) << c.name;
    ASSERT_EQ(ggml_nelements(out), d) << c.name;
    const std::vector<double> want = reference(qv, kv[0], kv[1], c.head_dim, c.heads, c.keys);
    for (const int threads : {1, 2, 3, 8}) {
      const std::vector<float> got = g.compute(out, threads);
      double worst = 0;
      for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
      EXPECT_LT(worst, 2e-6) << c.name << " at " << threads << " threads";
    }
  }
}

TEST(StepCrossAttention, LeavesOtherCachesToTheGraphsAttention) {
  HostGraph g;
  ggml_tensor* f16 = g.filled({512, 10}, 0.1f, GGML_TYPE_F16);
  ggml_tensor* f32 = g.filled({512, 10}, 0.1f);
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context* meta = ggml_init(ip);
  ggml_tensor* unplaced = ggml_new_tensor_2d(meta, GGML_TYPE_F16, 512, 10);
  EXPECT_FALSE(step_cross_attention_fits(f32, f32, 64, 8)) << "F32 cache";
  EXPECT_FALSE(step_cross_attention_fits(unplaced, unplaced, 64, 8)) << "cache without data";
  EXPECT_FALSE(step_cross_attention_fits(f16, f16, 72, 7)) << "heads not whole vectors";
  EXPECT_FALSE(step_cross_attention_fits(f16, f16, 64, 4)) << "width not heads times head width";
  EXPECT_FALSE(step_cross_attention_fits(f16, ggml_view_2d(g.ctx(), f16, 512, 9, f16->nb[1], 0), 64, 8))
      << "keys and values of different lengths";
  ggml_free(meta);
}

}  // namespace
}  // namespace transcribe::whisper
