#include "engine/families/moonshine/run.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/abort_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/result_views_testutil.h"
#include "engine/families/moonshine/moonshine_testutil.h"

namespace {

using namespace transcribe::moonshine_test;
using transcribe::testing::LogCapture;
using transcribe::testutil::SegmentView;
using transcribe::testutil::segments_of;
namespace ms = transcribe::moonshine;

struct SteeredCase {
  const char* what;
  int max_pos;
  std::map<int, int> next;
  transcribe_status status;
  std::optional<std::string> text;  // none: no valid result
};

// The steered decoder walks a known chain, on both decoding paths.
TEST(MoonshineRun, SteeredChainsPublishTheirText) {
  const std::vector<SteeredCase> cases = {
      {"sentence", 16, kSentence, TRANSCRIBE_OK, "Hello world!"},
      {"end-of-stream first", 16, {{kStart, kEos}}, TRANSCRIBE_OK, std::nullopt},
      {"cycle hits the position cap", 4, {{kStart, kHello}, {kHello, kWorld}, {kWorld, kAgain}, {kAgain, kHello}},
       TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "Hello world again Hello"},
      {"cap of 100 positions", 100, {{kStart, kBang}, {kBang, kBang}}, TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
       std::string(100, '!')},
  };
  const auto pcm = transcribe::moonshine_test::audio(600);
  for (const SteeredCase& c : cases) {
    Loaded m(write_steered(c.max_pos, c.next));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    for (bool step_graph : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (step_graph ? ", step graph" : ", per token"));
      m.s().gpu_paths = step_graph;
      LogCapture log;
      EXPECT_EQ(m.run(pcm), c.status);
      if (!c.text) {
        EXPECT_FALSE(m.s().valid);
        EXPECT_EQ(transcribe_n_segments(m.session), 0);
        continue;
      }
      EXPECT_EQ(m.text(), *c.text);
      EXPECT_EQ(segments_of(m.session), (std::vector<SegmentView>{{*c.text, 0, 0}}));
      EXPECT_EQ(transcribe_n_tokens(m.session), 0);
      EXPECT_EQ(m.s().truncated, c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    }
  }
}

TEST(MoonshineRun, TruncationIsReportedAndClearedByTheNextRun) {
  Loaded m(write_steered(4, kCycle));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(m.run(transcribe::moonshine_test::audio(600)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(m.s().truncated);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                           "moonshine run: output truncated at 4 tokens — decode reached the position cap (4) "
                           "before end-of-stream; the transcript may be incomplete."))
      << log.all();
  EXPECT_EQ(m.text(), "Hello world Hello world");
  // A run that fails before decoding leaves no stale flag behind.
  EXPECT_EQ(m.run(transcribe::moonshine_test::audio(20)), TRANSCRIBE_ERR_GGUF);
  EXPECT_FALSE(m.s().truncated);
}

using transcribe::testutil::AbortAfter;

TEST(MoonshineRun, AbortStopsBeforeTheNextTokenAndPublishesNothing) {
  Loaded m(write_steered(16, {{kStart, kHello}, {kHello, kWorld}, {kWorld, kEos}}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  for (bool step_graph : {false, true}) {
    m.s().gpu_paths = step_graph;
    AbortAfter first{.stop_at = 1};
    transcribe_set_abort_callback(m.session, &AbortAfter::cb, &first);
    EXPECT_EQ(m.run(transcribe::moonshine_test::audio(600)), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(first.calls, 1);

    AbortAfter second{.stop_at = 2};
    transcribe_set_abort_callback(m.session, &AbortAfter::cb, &second);
    EXPECT_EQ(m.run(transcribe::moonshine_test::audio(600)), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(second.calls, 2);
    EXPECT_EQ(m.s().cache.n_past, 1);  // the first token only
    EXPECT_TRUE(m.s().aborted);
    EXPECT_FALSE(m.s().valid);
    EXPECT_STREQ(transcribe_full_text(m.session), "");
    transcribe_set_abort_callback(m.session, nullptr, nullptr);
  }
}

// A random model: both decoding paths choose the same tokens, and the cache is reused
// while the encoder length stays.
TEST(MoonshineRun, PathsAgreeAndTheCacheFollowsTheEncoderLength) {
  Tiny t;
  t.max_pos = 24;
  Loaded m(transcribe::moonshine_test::write_model(t));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const auto pcm = transcribe::moonshine_test::audio(transcribe::moonshine_test::samples_for_frames(20));
  const transcribe_status st = m.run(pcm);
  const std::string per_token = m.text();
  EXPECT_FALSE(per_token.empty());
  EXPECT_EQ(m.s().enc_t, 20);
  EXPECT_EQ(m.s().cache.n_cross, 20);
  EXPECT_EQ(m.s().cache.n_ctx, 24);
  const ggml_backend_buffer_t first_buffer = m.s().cache.buffer;

  m.s().gpu_paths = true;
  EXPECT_EQ(m.run(pcm), st);
  EXPECT_EQ(m.text(), per_token);
  EXPECT_EQ(m.s().cache.buffer, first_buffer);

  EXPECT_NE(m.run(transcribe::moonshine_test::audio(transcribe::moonshine_test::samples_for_frames(12))),
            TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(m.s().cache.n_cross, 12);

  // A second session on the model keeps its own cache and scheduler.
  transcribe_session* s2 = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  ASSERT_EQ(transcribe_session_init(m.model, &sp, &s2), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_run(s2, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), st);
  auto& ms2 = *static_cast<ms::MoonshineSession*>(s2);
  EXPECT_NE(ms2.cache.buffer, m.s().cache.buffer);
  EXPECT_NE(ms2.sched, m.s().sched);
  EXPECT_EQ(std::string(transcribe_full_text(s2)), per_token);
  transcribe_session_free(s2);
}

TEST(MoonshineRun, KeyLengthsOfTheStepGraphs) {
  EXPECT_EQ(ms::batch_n_kv(100), 128);
  EXPECT_EQ(ms::step_n_kv(100, 100), 100);
  EXPECT_EQ(ms::batch_n_kv(4), 64);
  EXPECT_EQ(ms::batch_n_kv(448), 512);
  EXPECT_EQ(ms::step_n_kv(448, 448), 448);
  EXPECT_EQ(ms::batch_n_kv(64), 64);
}

}  // namespace
