#include "engine/families/moonshine_streaming/run.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/families/moonshine_streaming/moonshine_streaming_testutil.h"

namespace {

using namespace transcribe::msst_test;

TEST(MoonshineStreamingRun, BudgetFollowsTheCoveredAudio) {
  struct Case {
    int32_t frames, frame_len, max_pos, budget;
  };
  for (const Case& c : {Case{50, 80, 4096, 30}, Case{500, 80, 4096, 89}, Case{1, 80, 4096, 24},
                        Case{60, 2000, 64, 64}, Case{60, 2000, 4096, 219}}) {
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(mss::decode_budget(c.frames, c.frame_len, c.max_pos), c.budget);
  }
}

TEST(MoonshineStreamingRun, SteeredSentenceIsPublishedWithOneEntryPerToken) {
  for (bool proj : {false, true}) {
    SCOPED_TRACE(proj ? "with adapter projection" : "without adapter projection");
    Tiny t;
    if (proj) {
      t.e = 8;
      t.enc_head_dim = 4;
      t.adapter_proj = true;
    }
    Loaded m(write_steered(t, kSentence));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    ASSERT_EQ(m.run(transcribe::msst_test::audio(600)), TRANSCRIBE_OK);
    EXPECT_EQ(m.text(), "Hello world!");
    ASSERT_EQ(m.s().tokens.size(), 3u);
    EXPECT_EQ(m.s().tokens[0].id, kHello);
    EXPECT_EQ(m.s().tokens[0].text, " Hello");  // an entry keeps its own leading space
    EXPECT_EQ(m.s().tokens[2].id, kBang);
    ASSERT_EQ(m.s().segments.size(), 1u);
    EXPECT_EQ(m.s().segments[0].n_tokens, 3);
    EXPECT_FALSE(m.s().truncated);
  }
}

TEST(MoonshineStreamingRun, EndOfStreamFirstPublishesNothing) {
  Loaded m(write_steered(Tiny{}, {{kStart, kEos}}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  EXPECT_EQ(m.run(transcribe::msst_test::audio(100)), TRANSCRIBE_OK);
  EXPECT_FALSE(m.s().valid);
  EXPECT_TRUE(m.s().tokens.empty());
}

struct CapCase {
  const char* what;
  int frame_len;
  int max_pos;
  size_t samples;
  size_t tokens;
  const char* warning;
};

// A decoder that never ends stops at its budget, or at the position table when that
// is smaller; the text so far is published and the run reports truncation.
TEST(MoonshineStreamingRun, NeverEndingDecodeStopsAtBudgetOrPositionCap) {
  const std::vector<CapCase> cases = {
      {"1 s at frame_len 80", 80, 64, 16000, 30, "decode reached the generation budget (30)"},
      {"30 s of 60 frames, 64 positions", 2000, 64, 480000, 64, "decode reached the position cap (64)"},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny t;
    t.frame_len = c.frame_len;
    t.max_pos = c.max_pos;
    Loaded m(write_steered(t, {{kStart, kBang}, {kBang, kBang}}));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    LogCapture log;
    EXPECT_EQ(m.run(transcribe::msst_test::audio(c.samples)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(m.s().tokens.size(), c.tokens);
    EXPECT_EQ(m.text(), std::string(c.tokens, '!'));
    EXPECT_TRUE(m.s().truncated);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, std::string("output truncated at ") + std::to_string(c.tokens) +
                                                      " tokens — " + c.warning))
        << log.all();
  }
}

// Adapter positions index a table of max_position_embeddings rows: a clip with more
// frames is refused before any graph runs.
TEST(MoonshineStreamingRun, ClipPastThePositionTableIsTooLong) {
  Tiny t;
  t.max_pos = 16;
  Loaded m(write_steered(t, {{kStart, kHello}, {kHello, kEos}}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  // The published limit is exactly what the table accepts: 16 frames, 32 ms.
  EXPECT_EQ(m.m().caps.max_audio_ms, 32);
  EXPECT_EQ(m.run(transcribe::msst_test::audio(static_cast<size_t>(m.m().caps.max_audio_ms) * 16)), TRANSCRIBE_OK);
  EXPECT_EQ(m.text(), "Hello");
  LogCapture log;
  EXPECT_EQ(m.run(transcribe::msst_test::audio(65 * 8)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);  // 17 frames
  EXPECT_FALSE(m.s().valid);
  EXPECT_EQ(m.s().encode_us, 0);
}

TEST(MoonshineStreamingRun, AbortAtTheAdapterPublishesNothing) {
  Loaded m(write_steered(Tiny{}, {{kStart, kHello}, {kHello, kEos}}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  int polls = 0;
  transcribe_set_abort_callback(
      m.session, [](void* u) -> bool { return ++*static_cast<int*>(u) >= 2; }, &polls);
  EXPECT_EQ(m.run(transcribe::msst_test::audio(400)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(polls, 2);
  EXPECT_FALSE(m.s().valid);
  EXPECT_EQ(m.text(), "");
}

TEST(MoonshineStreamingRun, CacheIsKeptForEqualLengthsOnly) {
  const std::string path = write_steered(Tiny{}, {{kStart, kHello}, {kHello, kEos}});
  Loaded m(path, 2);
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  ASSERT_EQ(m.run(transcribe::msst_test::audio(320)), TRANSCRIBE_OK);
  EXPECT_EQ(m.s().cache.k_self->type, GGML_TYPE_F16);
  const auto* first = m.s().cache.buffer;
  ASSERT_EQ(m.run(transcribe::msst_test::audio(320, 9)), TRANSCRIBE_OK);
  EXPECT_EQ(m.s().cache.buffer, first);
  ASSERT_EQ(m.run(transcribe::msst_test::audio(640)), TRANSCRIBE_OK);
  EXPECT_EQ(m.s().cache.n_cross, 20);
  // A batched cache with a matching frame count is not reused: its layout differs.
  auto& s = m.s();
  s.cache.free();
  ASSERT_TRUE(mss::kv_cache_init_batched(s.cache, m.m().plan.primary, 64, 10, 16, 1, 2, GGML_TYPE_F32));
  ASSERT_EQ(m.run(transcribe::msst_test::audio(320)), TRANSCRIBE_OK);
  EXPECT_EQ(s.cache.n_batch, 1);
  EXPECT_EQ(s.cache.n_ctx, 64);
  EXPECT_EQ(m.text(), "Hello");
  Loaded f32(path, 0);
  ASSERT_EQ(f32.run(transcribe::msst_test::audio(320)), TRANSCRIBE_OK);
  EXPECT_EQ(f32.s().cache.k_self->type, GGML_TYPE_F32);
}

}  // namespace
