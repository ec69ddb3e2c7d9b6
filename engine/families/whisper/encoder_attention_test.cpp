#include "engine/families/whisper/encoder_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/exact_attention.h"
#include "ggml.h"

namespace transcribe::whisper {
namespace {

using blocks_test::HostGraph;

struct Case {
  const char* name;
  int64_t heads, t;
};

// One head over one position; queries that end inside a tile of six and keys inside a
// block of 64; three heads over more than two blocks.
constexpr Case kCases[] = {{"one_position", 1, 1}, {"partial_tiles", 2, 70}, {"three_blocks", 3, 150}};

TEST(EncoderAttention, MatchesSoftmaxAttentionInDouble) {
  if (!exact_attention::supported()) GTEST_SKIP() << "no vector expf on this machine";
  for (const Case& c : kCases) {
    const int64_t d = 64 * c.heads;
    std::vector<float> qv(static_cast<size_t>(d * c.t)), kv(qv.size()), vv(qv.size());
    for (size_t i = 0; i < qv.size(); ++i) {
      qv[i] = 1.5f * std::sin(0.37f * static_cast<float>(i));
      kv[i] = 1.5f * std::cos(0.23f * static_cast<float>(i) + 0.5f);
      vv[i] = std::sin(0.11f * static_cast<float>(i) + 1.0f);
    }
    HostGraph g;
    ggml_tensor* q = g.tensor({d, c.t}, qv);
    ggml_tensor* k = g.tensor({d, c.t}, kv);
    ggml_tensor* v = g.tensor({d, c.t}, vv);
    ASSERT_TRUE(encoder_attention_fits(q, k, v, c.heads)) << c.name;
    ggml_tensor* out = encoder_attention(g.ctx(), q, k, v, c.heads);
    for (const int threads : {1, 3}) {
      const std::vector<float> got = g.compute(out, threads);
      ASSERT_EQ(got.size(), qv.size());
      for (int64_t h = 0; h < c.heads; ++h) {
        for (int64_t i = 0; i < c.t; ++i) {
          std::vector<double> w(static_cast<size_t>(c.t));
          double top = -1e300, sum = 0;
          for (int64_t j = 0; j < c.t; ++j) {
            double s = 0;
            for (int64_t x = 0; x < 64; ++x) s += double{qv[i * d + h * 64 + x]} * kv[j * d + h * 64 + x];
            w[j] = s / 8.0;
            top = std::max(top, w[j]);
          }
          for (double& e : w) sum += (e = std::exp(e - top));
          for (int64_t x = 0; x < 64; ++x) {
            double want = 0;
            for (int64_t j = 0; j < c.t; ++j) want += w[j] * vv[j * d + h * 64 + x];
            ASSERT_NEAR(got[i * d + h * 64 + x], want / sum, 2e-6)
                << c.name << " head " << h << " query " << i << " at " << threads << " threads";
          }
        }
      }
    }
  }
}

TEST(EncoderAttention, TakesHeadsSixtyFourWideOnly) {
  HostGraph g;
  ggml_tensor* a = g.filled({128, 10}, 0.5f);
  EXPECT_FALSE(encoder_attention_fits(a, a, a, 4)) << "heads 32 wide";
  EXPECT_FALSE(encoder_attention_fits(a, g.filled({128, 9}, 0.5f), a, 2)) << "keys and values of other lengths";
  EXPECT_FALSE(encoder_attention_fits(g.filled({128, 10}, 0.5f, GGML_TYPE_F16), a, a, 2)) << "F16 queries";
  EXPECT_FALSE(encoder_attention_fits(ggml_transpose(g.ctx(), a), a, a, 2)) << "a transposed view";
}

}  // namespace
}  // namespace transcribe::whisper
