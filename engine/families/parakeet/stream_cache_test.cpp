#include "engine/families/parakeet/stream_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/dump_testutil.h"
#include "engine/families/parakeet/encoder_testutil.h"
#include "engine/families/parakeet/loaded_model_testutil.h"
#include "engine/families/parakeet/stream.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {
namespace {

using parakeet_test::fixture_model;
using parakeet_test::LoadedModel;
using parakeet_test::Reference;
using testutil::tensor_values;

// The last `rows` rows of d values each.
std::vector<float> tail_rows(const std::vector<float>& v, size_t rows, size_t d) {
  return {v.end() - static_cast<std::ptrdiff_t>(rows * d), v.end()};
}

void expect_within(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4f) << what << " [" << i << "]";
}

// Consecutive chunks of the reference's stream (tools/reference/parakeet_stream.py) through
// the chunk engine: the encoder frames and every cache after each chunk. The key/value
// path (the default) and the attention-input path (taken while tensors are dumped) must
// both follow the reference, so they also agree with each other.
TEST(ParakeetCacheAwareChunks, ConsecutiveChunksMatchTheReferenceOnBothCachePaths) {
  const Reference weights;
  const Reference stream("blocks/parakeet_stream.json");
  const auto& chunks = stream.json["params"]["chunks"];
  const int32_t t_cache = stream.json["params"]["t_cache"];
  for (const bool key_value : {true, false}) {
    SCOPED_TRACE(key_value ? "key/value caches" : "attention-input caches");
    LoadedModel lm(fixture_model(weights, "chunked", "rnnt"));
    ASSERT_TRUE(lm.ok()) << lm.status();
    ParakeetSession& s = lm.pk_session();
    const transcribe_run_params p = [] {
      transcribe_run_params r;
      transcribe_run_params_init(&r);
      return r;
    }();
    ASSERT_EQ(stream_begin(lm.session(), &p, nullptr), TRANSCRIBE_OK);
    if (!key_value) {
      s.cache_last_k.clear();
      s.cache_last_v.clear();
    }
    const size_t d = static_cast<size_t>(lm.model().hparams.enc_d_model);
    for (size_t n = 0; n < chunks.size(); ++n) {
      SCOPED_TRACE("chunk " + std::to_string(n));
      const std::string tag = "chunk" + std::to_string(n) + "/";
      const int32_t fed = chunks[n][0], n_new = chunks[n][1], drop = chunks[n][2];
      ASSERT_EQ(emit_streaming_chunk(s, lm.model(), stream.data(tag + "mel"), fed, drop, n_new), TRANSCRIBE_OK);
      expect_within(s.enc_host, stream.data(tag + "enc_out"), "encoder frames");
      for (size_t l = 0; l < s.cache_last_time.size(); ++l) {
        const std::string layer = "." + std::to_string(l);
        expect_within(tensor_values(s.cache_last_time[l]), stream.data(tag + "cache_time" + layer),
                      "time cache" + layer);
        if (key_value) {
          // Rows never filled hold zeros here and the bias-projected zeros there; the
          // mask hides them either way.
          const size_t filled = static_cast<size_t>(s.cache_fill);
          for (const char* kv : {"k", "v"}) {
            const ggml_tensor* t = std::string(kv) == "k" ? s.cache_last_k[l] : s.cache_last_v[l];
            expect_within(tail_rows(tensor_values(t), filled, d),
                          tail_rows(stream.data(tag + "cache_" + kv + layer), filled, d),
                          std::string(kv) + " cache" + layer);
          }
        } else {
          expect_within(tensor_values(s.cache_last_channel[l]), stream.data(tag + "cache_channel" + layer),
                        "channel cache" + layer);
        }
      }
    }
    EXPECT_EQ(s.chunk_index, 3);
    EXPECT_EQ(s.mel_consumed, 16 + 16 + 16);
    EXPECT_EQ(s.pos_proj_len, t_cache + 2 * 2 - 1) << "the third chunk ran on the memo of the second's positions";
  }
}

TEST(ParakeetCacheAwareStream, ChunkMaskHidesUnfilledCacheAndFutureChunks) {
  std::vector<float> mask;
  // 4 cache frames, none filled; chunks of 2 (right 1), 2 earlier chunks visible.
  fill_streaming_chunk_mask(mask, 3, 4, 0, 4, 1);
  auto visible = [&](int r, int tk) {
    std::string v;
    for (int k = 0; k < tk; ++k) v += mask[static_cast<size_t>(r * tk + k)] == 0.0f ? '1' : '.';
    return v;
  };
  EXPECT_EQ(visible(0, 7), "....11.");
  EXPECT_EQ(visible(1, 7), "....11.");
  EXPECT_EQ(visible(2, 7), "....111");
  fill_streaming_chunk_mask(mask, 2, 4, 3, 4, 1);
  EXPECT_EQ(visible(0, 6), ".11111");
  EXPECT_EQ(visible(1, 6), ".11111");
  fill_streaming_chunk_mask(mask, 2, 4, 4, 4, 1);
  EXPECT_EQ(visible(0, 6), "111111");
  fill_streaming_chunk_mask(mask, 2, 4, 4, 4, -1);
  EXPECT_EQ(visible(0, 6), "......");
}

}  // namespace
}  // namespace transcribe::parakeet
