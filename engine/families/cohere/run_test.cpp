#include "engine/families/cohere/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/abort_testutil.h"
#include "engine/core/fixture_testutil.h"
#include "engine/core/frontend_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/result_views_testutil.h"
#include "engine/families/cohere/cohere_testutil.h"

namespace transcribe::cohere {
namespace {

using cohere_test::Loaded;
using cohere_test::Tiny;

// The signal the reference's log-mel input was computed from (1 s).
std::vector<float> signal(size_t n = 16000) {
  return frontend_testdata::test_signal(n, 2);
}

std::string full_text(const Loaded& l) { return transcribe_full_text(l.session); }

int count_words(const std::string& s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) n += (i == 0 || s[i - 1] == ' ') && s[i] != ' ';
  return n;
}

transcribe_status run(const Loaded& l, const std::vector<float>& x, const char* language = nullptr) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = language;
  return transcribe_run(l.session, x.data(), static_cast<int32_t>(x.size()), &p);
}

using CohereRun = testutil::TinyModelTest<Tiny, &cohere_test::write_gguf>;

TEST(CoherePredictTEnc, FollowsTheStrideTwoStages) {
  struct Case {
    int32_t n, s, want;
  };
  for (const Case& c : {Case{101, 8, 13}, Case{104, 8, 13}, Case{105, 8, 14}, Case{1, 8, 1}, Case{0, 8, 0},
                        Case{9, 1, 9}, Case{30, 3, 10}, Case{10, 0, 0}}) {
    EXPECT_EQ(cohere_predict_t_enc(c.n, c.s), c.want) << c.n << " / " << c.s;
  }
}

// Greedy decoding of the reference model gives the torch reference's tokens, with the
// per-step graphs the CPU runs and with the fixed-width step graph of the GPU backends,
// and with either cache precision.
TEST_F(CohereRun, GreedyTextMatchesTheReferenceWithBothTokenLoops) {
  const auto path = write(cohere_test::from_reference());
  const std::string want = cohere_test::reference()["text"];
  for (int32_t kv : {0, 1}) {
    for (bool step_graph : {false, true}) {
      SCOPED_TRACE(std::string(step_graph ? "step graph" : "per step") + (kv == 1 ? ", F32 cache" : ", F16 cache"));
      Loaded l(path, 0, kv);
      ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
      l.s().force_step_graph = step_graph;
      ASSERT_EQ(run(l, signal()), TRANSCRIBE_OK) << log_.all();
      EXPECT_EQ(full_text(l), want);
      EXPECT_EQ(testutil::segments_of(l.session), (std::vector<testutil::SegmentView>{{want, 0, 0}}));
      EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 0);
      EXPECT_FALSE(l.s().truncated);
      // The cache holds the prompt and every decoded token (the last one's step wrote the end).
      EXPECT_EQ(l.s().kv.n_past, 10 + count_words(want));
      transcribe_timings t;
      transcribe_timings_init(&t);
      ASSERT_EQ(transcribe_get_timings(l.session, &t), TRANSCRIBE_OK);
      EXPECT_GT(t.decode_ms, 0.0f);
    }
  }
}

using testutil::AbortAfter;

// A head bias far above the rest makes the decoder write one token at every step.
Tiny steered(int32_t token) {
  Tiny t;
  t.max_seq_len = 256;
  t.head_boost[token] = 100.0f;
  return t;
}

TEST_F(CohereRun, ContextCapTruncatesAndKeepsTheTextWithBothTokenLoops) {
  const auto path = write(steered(cohere_test::kFox));
  for (bool step_graph : {false, true}) {
    SCOPED_TRACE(step_graph ? "step graph" : "per step");
    log_.clear();
    Loaded l(path, 200);
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
    l.s().force_step_graph = step_graph;
    EXPECT_EQ(run(l, signal(8000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(l.s().truncated);
    const std::string text = full_text(l);
    EXPECT_EQ(count_words(text), 190);
    EXPECT_EQ(text.substr(0, 8), "fox fox ");
    EXPECT_EQ(transcribe_n_segments(l.session), 1);
    EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_WARN, "cohere run: output truncated at 190 tokens"));
    // The flag describes the last run only.
    AbortAfter now{0, 1};
    transcribe_set_abort_callback(l.session, &AbortAfter::cb, &now);
    EXPECT_EQ(run(l, signal(8000)), TRANSCRIBE_ERR_ABORTED);
    EXPECT_FALSE(l.s().truncated);
  }
}

TEST_F(CohereRun, FirstTokenEndOfTextGivesAnEmptyResult) {
  Loaded l(write(steered(cohere_test::kEos)));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(run(l, signal(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_n_segments(l.session), 0);
  EXPECT_EQ(full_text(l), "");
  EXPECT_FALSE(l.s().truncated);
}

TEST_F(CohereRun, PromptLanguageMustBeAVocabularyPiece) {
  Loaded l(write(steered(cohere_test::kThe)));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(run(l, signal(8000), "xx"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '<|xx|>'"));
  EXPECT_EQ(transcribe_n_segments(l.session), 0);
  // The session stays usable; a known language decodes.
  EXPECT_EQ(run(l, signal(8000), "de"), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(full_text(l).substr(0, 8), "the the ");
}

TEST_F(CohereRun, RunExtensionRecordIsRefusedBeforeTheFamily) {
  Loaded l(write(steered(cohere_test::kEos)));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.ext = &ext;
  const auto x = signal(8000);
  EXPECT_EQ(transcribe_run(l.session, x.data(), static_cast<int32_t>(x.size()), &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(l.s().sched, nullptr);  // no graph was built
}

TEST_F(CohereRun, AbortKeepsTheTokensDecodedSoFar) {
  const auto path = write(steered(cohere_test::kFox));
  for (bool step_graph : {false, true}) {
    SCOPED_TRACE(step_graph ? "step graph" : "per step");
    Loaded l(path);
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
    l.s().force_step_graph = step_graph;
    // Polled before the run and before each step: the third poll comes after two tokens.
    AbortAfter stop{0, 3};
    transcribe_set_abort_callback(l.session, &AbortAfter::cb, &stop);
    EXPECT_EQ(run(l, signal(8000)), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(l.s().aborted);
    EXPECT_FALSE(l.s().truncated);
    EXPECT_EQ(full_text(l), "fox fox");
    // Asked before anything runs: nothing is decoded.
    AbortAfter now{0, 1};
    transcribe_set_abort_callback(l.session, &AbortAfter::cb, &now);
    EXPECT_EQ(run(l, signal(8000)), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(transcribe_n_segments(l.session), 0);
  }
}

TEST_F(CohereRun, InputLongerThanTheEncoderPositionsIsRefusedBeforeAnyGraph) {
  // One second gives 101 mel frames and 13 encoder frames.
  Tiny t = steered(cohere_test::kEos);
  t.pos_max = 13;
  Loaded l(write(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(run(l, signal(16640)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "cohere run: input too long — 14 encoder frames exceed the 13 the model supports (~1 s max)"));
  EXPECT_EQ(l.s().sched, nullptr);
  EXPECT_EQ(run(l, signal(16000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.t_enc, 13);
}

TEST_F(CohereRun, CacheIsKeptForAnEqualEncoderLengthAndRebuiltForAnother) {
  Loaded l(write(steered(cohere_test::kThe)));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  auto allocations = [&] {
    int n = 0;
    for (const auto& [level, text] : log_.records()) n += text.starts_with("cohere kv_cache: allocated");
    return n;
  };
  EXPECT_EQ(run(l, signal(8000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  const std::string first = full_text(l);
  EXPECT_EQ(allocations(), 1);
  EXPECT_EQ(run(l, signal(8000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(allocations(), 1);
  EXPECT_EQ(full_text(l), first);
  EXPECT_EQ(run(l, signal(16000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(allocations(), 2);
  EXPECT_EQ(l.s().kv.t_enc, 13);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_INFO, "(self: 256 session x 2 layers, cross: 13 T_enc x 2 layers)"));
}

}  // namespace
}  // namespace transcribe::cohere
