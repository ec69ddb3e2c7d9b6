#include "engine/families/parakeet/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/abort_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/result_views_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/families/parakeet/hello_world_model_testutil.h"
#include "engine/families/parakeet/loaded_model_testutil.h"
#include "engine/families/parakeet/tiny_model_for_tests.h"

namespace transcribe::parakeet {
namespace {

using namespace transcribe::parakeet_test;
using namespace transcribe::parakeet_test::hello;

using testutil::TokenView;
using testutil::tokens_of;

using testutil::WordView;
using testutil::words_of;

const std::string kSp = " ";

TEST(ParakeetRun, TranscribesTheModelsTokenChainThroughTheEngine) {
  struct Case {
    const char* head;
    std::vector<TokenView> tokens;
    std::vector<WordView> words;
  };
  const Case cases[] = {
      {"tdt",
       {{kHe, kSp + "He", 0, 80, 0}, {kLlo, "llo", 80, 240, 0}, {kWorld, kSp + "world", 240, 320, 1}},
       {{"Hello", 0, 240, 0, 2}, {"world", 240, 320, 2, 1}}},
      {"rnnt",
       {{kHe, kSp + "He", 0, 80, 0}, {kLlo, "llo", 0, 80, 0}, {kWorld, kSp + "world", 0, 80, 1}},
       {{"Hello", 0, 80, 0, 2}, {"world", 0, 80, 2, 1}}},
  };
  const std::vector<float> pcm = one_second_tone();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    LoadedModel lm(hello_world_model(c.head));
    ASSERT_TRUE(lm.ok()) << lm.status();
    transcribe_session* s = lm.session();
    const transcribe_run_params p = run_params();
    // Twice on one session: the second run reuses the scheduler and replaces the result.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
      EXPECT_STREQ(transcribe_full_text(s), "Hello world");
      EXPECT_EQ(transcribe_returned_timestamp_kind(s), 4);
      EXPECT_EQ(tokens_of(s), c.tokens);
      EXPECT_EQ(words_of(s), c.words);
      ASSERT_EQ(transcribe_n_segments(s), 1);
      transcribe_segment seg;
      transcribe_segment_init(&seg);
      ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_OK);
      EXPECT_STREQ(seg.text, "Hello world");
      EXPECT_EQ(seg.t0_ms, 0);
      EXPECT_EQ(seg.t1_ms, c.tokens.back().t1);
      EXPECT_EQ(seg.n_words, 2);
      EXPECT_EQ(seg.n_tokens, 3);
      EXPECT_STREQ(transcribe_detected_language(s), "");
    }
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    ASSERT_EQ(transcribe_get_timings(s, &tm), TRANSCRIBE_OK);
    EXPECT_GT(tm.features_ms + tm.encode_ms + tm.decode_ms, 0.0f);
  }
}

// Tokens as the decoders hand them over: id, confidence, frame, duration.
std::vector<TdtToken> hello_world_tokens() {
  return {{kHe, 0.9f, 12, 3}, {kLlo, 0.8f, 15, 1}, {kWorld, 0.7f, 17, 2}};
}

class ParakeetResult : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lm_.ok()); }
  transcribe_session& populate(const std::vector<TdtToken>& tokens, const transcribe_run_params& p) {
    transcribe_session& s = *lm_.session();
    s.clear_result();
    populate_result(s, lm_.model(), p, tokens);
    return s;
  }
  LoadedModel lm_{hello_world_model("tdt")};
};

TEST_F(ParakeetResult, TokensBecomeWordsTextAndOneSegment) {
  const transcribe_session& s = populate(hello_world_tokens(), run_params(4));
  ASSERT_TRUE(s.valid);
  ASSERT_EQ(s.tokens.size(), 3u);
  // Frame 12 with duration 3 at 80 ms per frame.
  EXPECT_EQ(s.tokens[0].t0_ms, 960);
  EXPECT_EQ(s.tokens[0].t1_ms, 1200);
  EXPECT_EQ(s.tokens[0].text, " He");
  EXPECT_FLOAT_EQ(s.tokens[0].confidence, 0.9f);
  EXPECT_EQ(s.tokens[2].t0_ms, 1360);
  EXPECT_EQ(s.tokens[2].t1_ms, 1520);
  ASSERT_EQ(s.words.size(), 2u);
  EXPECT_EQ(s.words[0].text, "Hello");
  EXPECT_EQ(s.words[0].first_token, 0);
  EXPECT_EQ(s.words[0].n_tokens, 2);
  EXPECT_EQ(s.words[0].t0_ms, 960);
  EXPECT_EQ(s.words[0].t1_ms, 1280);
  EXPECT_EQ(s.words[1].text, "world");
  EXPECT_EQ(s.words[1].first_token, 2);
  EXPECT_EQ(s.words[1].n_tokens, 1);
  EXPECT_EQ(s.text, "Hello world");
  ASSERT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(s.segments[0].text, "Hello world");
  EXPECT_EQ(s.segments[0].t0_ms, 960);
  EXPECT_EQ(s.segments[0].t1_ms, 1520);
  EXPECT_EQ(s.timestamp_kind, 4);
}

TEST_F(ParakeetResult, GranularityDecidesWhatIsKept) {
  struct Case {
    int32_t requested, kind;
    size_t tokens, words;
    int32_t seg_words, seg_tokens;
    int64_t seg_t0, seg_t1;
    int32_t word0_tokens;
  };
  const Case cases[] = {
      {1, 4, 3, 2, 2, 3, 960, 1520, 2},  // the model's own: token level
      {4, 4, 3, 2, 2, 3, 960, 1520, 2},
      {3, 3, 0, 2, 2, 0, 960, 1520, 0},
      {2, 2, 0, 0, 0, 0, 960, 1520, -1},
      {0, 0, 0, 0, 0, 0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    const transcribe_session& s = populate(hello_world_tokens(), run_params(c.requested));
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.timestamp_kind, c.kind);
    EXPECT_EQ(s.text, "Hello world");
    EXPECT_EQ(s.tokens.size(), c.tokens);
    ASSERT_EQ(s.words.size(), c.words);
    if (c.word0_tokens >= 0) {
      EXPECT_EQ(s.words[0].n_tokens, c.word0_tokens);
      EXPECT_EQ(s.words[0].text, "Hello");
      EXPECT_EQ(s.words[1].t0_ms, 1360);
    }
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "Hello world");
    EXPECT_EQ(s.segments[0].n_words, c.seg_words);
    EXPECT_EQ(s.segments[0].n_tokens, c.seg_tokens);
    EXPECT_EQ(s.segments[0].t0_ms, c.seg_t0);
    EXPECT_EQ(s.segments[0].t1_ms, c.seg_t1);
  }
}

TEST_F(ParakeetResult, SpecialTokensAreStrippedUnlessKept) {
  const std::vector<TdtToken> tokens = {
      {kLangTag, 1, 0, 1}, {kHe, 1, 1, 1}, {kControl, 1, 2, 1}, {kLlo, 1, 3, 1}, {kBrackets, 1, 4, 1},
      {kWorld, 1, 5, 1},
  };
  transcribe_run_params p = run_params();
  const transcribe_session& s = populate(tokens, p);
  ASSERT_TRUE(s.valid);
  // "<en>" is not a language tag of the stripped form.
  EXPECT_EQ(testutil::ids_of(s.tokens), (std::vector<int32_t>{kHe, kLlo, kBrackets, kWorld}));
  EXPECT_EQ(s.text, "Hello<en> world");

  p.keep_special_tokens = 1;
  const transcribe_session& kept_all = populate(tokens, p);
  EXPECT_EQ(kept_all.tokens.size(), tokens.size());
  EXPECT_EQ(kept_all.text, "<en-US> He<|nospeech|>llo<en> world");
  ASSERT_EQ(kept_all.words.size(), 3u);
  EXPECT_EQ(kept_all.words[0].text, "<en-US>");
  EXPECT_EQ(kept_all.words[1].text, "He<|nospeech|>llo<en>");

  p.keep_special_tokens = 0;
  const transcribe_session& only_specials = populate({{kLangTag, 1, 0, 1}, {kControl, 1, 1, 1}}, p);
  EXPECT_FALSE(only_specials.valid);
  EXPECT_TRUE(only_specials.tokens.empty());
  EXPECT_TRUE(only_specials.segments.empty());
  EXPECT_EQ(only_specials.text, "");
}

TEST_F(ParakeetResult, SpacesCollapseInTheTextButNotInTokenTexts) {
  const transcribe_session& s =
      populate({{kSpace, 1, 0, 1}, {kSpace, 1, 1, 1}, {kHe, 1, 2, 1}, {kSpace, 1, 3, 1}, {kWorld, 1, 4, 1}},
               run_params());
  EXPECT_EQ(s.text, "He world");
  EXPECT_EQ(s.tokens[0].text, " ");
  EXPECT_EQ(s.tokens[2].text, " He");
  ASSERT_EQ(s.words.size(), 5u);
  EXPECT_EQ(s.words[0].text, "");
  EXPECT_EQ(s.words[2].text, "He");
}

TEST(ParakeetThreads, DefaultIsHalfTheHardwareThreadsWithinTheFreeCores) {
  struct Case {
    int32_t hardware, others, threads;
  };
  const Case cases[] = {
      {1, 0, 1},  {2, 0, 2}, {3, 0, 2}, {4, 0, 2}, {8, 0, 4}, {12, 0, 6}, {16, 0, 8}, {64, 0, 8},
      {0, 0, 1},  {8, 3, 4}, {8, 5, 3}, {8, 6, 2}, {8, 7, 1}, {8, 37, 1}, {2, 1, 1}, {2, -1, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_encoder_threads(c.hardware, c.others), c.threads)
        << c.hardware << " hardware threads, " << c.others << " others runnable";
  }
  transcribe_session s(nullptr);
  s.n_threads = 3;
  EXPECT_EQ(encoder_threads(s), 3) << "a count the caller set is kept";
}

TEST(ParakeetSpecials, LanguageTagPieces) {
  struct Case {
    const char* piece;
    bool tag;
  };
  const Case cases[] = {
      {"<en-US>", true}, {"<zh-Hant>", true}, {"<yue-HK>", true}, {"<en-us>", true},  {"<en>", false},
      {"<EN-US>", false}, {"<e-US>", false},  {"<engl-US>", false}, {"<en-U>", false}, {"<en-USxyz>", false},
      {"<en_US>", false}, {"<en-U1>", false}, {"en-US", false},   {"<en-US", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_language_tag_piece(c.piece), c.tag) << c.piece;
}

TEST(ParakeetRun, AbortStopsTheRunAndKeepsWhatWasDecoded) {
  LoadedModel lm(hello_world_model("tdt"));
  ASSERT_TRUE(lm.ok());
  transcribe_session* s = lm.session();
  const std::vector<float> pcm = one_second_tone();
  const transcribe_run_params p = run_params();
  struct Case {
    const char* what;
    int polls_before_stop;
    const char* text;
    int32_t tokens;
  };
  // Poll 1 is the run's start, poll 2 follows the encoder, then one per search iteration.
  const Case cases[] = {
      {"at the start", 0, "", 0},
      {"between encoder and decoder", 1, "", 0},
      {"after two search iterations", 4, "Hello", 2},
      {"never", 1000, "Hello world", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::AbortAfter abort{.stop_at = c.polls_before_stop + 1};
    transcribe_set_abort_callback(s, &testutil::AbortAfter::cb, &abort);
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    EXPECT_EQ(st, c.polls_before_stop < 1000 ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_OK);
    EXPECT_EQ(s->aborted, st == TRANSCRIBE_ERR_ABORTED);
    EXPECT_STREQ(transcribe_full_text(s), c.text);
    EXPECT_EQ(transcribe_n_tokens(s), c.tokens);
  }
  transcribe_set_abort_callback(s, nullptr, nullptr);
}

TEST(ParakeetRun, PromptModelRefusesALanguageOutsideItsDictionary) {
  TinyModel tiny = hello_world_model("tdt");
  add_en_de_prompt(tiny);
  LoadedModel lm(tiny);
  ASSERT_TRUE(lm.ok()) << lm.status();
  const std::vector<float> pcm = one_second_tone();
  struct Case {
    const char* language;
    transcribe_status status;
    const char* message;
    const char* text;
  };
  const Case cases[] = {
      {"xx", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "parakeet run: language \"xx\" not in prompt dictionary", ""},
      {"EN", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "parakeet run: language \"EN\" not in prompt dictionary", ""},
      {"de", TRANSCRIBE_OK, nullptr, "Hello world"},
      {nullptr, TRANSCRIBE_OK, nullptr, "Hello world"},  // the first dictionary entry
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    transcribe_run_params p = run_params();
    p.language = c.language;
    EXPECT_EQ(transcribe_run(lm.session(), pcm.data(), static_cast<int32_t>(pcm.size()), &p), c.status)
        << log.all();
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
    }
    EXPECT_STREQ(transcribe_full_text(lm.session()), c.text);
  }
}

TEST(ParakeetRun, UnsupportedSubsamplingFailsAtTheEncoder) {
  TinyModel tiny;
  tiny.u32("stt.parakeet.encoder.subsampling_factor", 4);
  LoadedModel lm(tiny);
  ASSERT_TRUE(lm.ok()) << lm.status();
  testing::LogCapture log;
  const std::vector<float> pcm = one_second_tone();
  const transcribe_run_params p = run_params();
  EXPECT_EQ(transcribe_run(lm.session(), pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(
      log.contains(TRANSCRIBE_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"))
      << log.all();
  EXPECT_STREQ(transcribe_full_text(lm.session()), "");
}

TEST(ParakeetRun, TooLittleAudioReportsTheFrontendsStatus) {
  LoadedModel lm{TinyModel{}};
  ASSERT_TRUE(lm.ok());
  testing::LogCapture log;
  const float one = 0.0f;
  const transcribe_run_params p = run_params();
  EXPECT_EQ(transcribe_run(lm.session(), &one, 1, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet run: MelFrontend::compute failed")) << log.all();
}

}  // namespace
}  // namespace transcribe::parakeet
