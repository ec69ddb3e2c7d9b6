#include "engine/families/sensevoice/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/abort_testutil.h"
#include "engine/core/ctc_testutil.h"
#include "engine/core/fixture_testutil.h"
#include "engine/core/frontend_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/result_views_testutil.h"
#include "engine/families/sensevoice/graphs.h"
#include "engine/families/sensevoice/sensevoice_testutil.h"

namespace transcribe::sensevoice {
namespace {

using sensevoice_test::Loaded;
using sensevoice_test::Tiny;
namespace sv = transcribe::sensevoice_test;

std::vector<float> signal(size_t n, uint64_t seed = 2) {
  return frontend_testdata::test_signal(n, seed);
}

transcribe_run_params params(const char* language = nullptr, int32_t itn = 0, bool keep_special = false) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = language;
  p.itn = itn;
  p.keep_special_tokens = keep_special ? 1 : 0;
  return p;
}


using SenseZuzezRun = testutil::TinyModelTest<Tiny, &sv::write_gguf>;

TEST_F(SenseZuzezRun, LanguageRowFollowsTheRequest) {
  Loaded l(write(Tiny{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const struct {
    const char* lang;
    int32_t row;
  } cases[] = {{nullptr, 0}, {"", 0}, {"auto", 0}, {"EN", 0}, {"fr", 0}, {"en", 4}, {"zh", 3},
               {"yue", 7},   {"ja", 11}, {"ko", 12}, {"nospeech", 13}};
  for (const auto& c : cases) EXPECT_EQ(resolve_lid_idx(l.m().hp, c.lang), c.row) << (c.lang ? c.lang : "null");
}

// The rows a run feeds the prefix: language, the event rows 1 and 2, and the text
// normalisation row chosen by itn.
TEST_F(SenseZuzezRun, PrefixRowsFollowTheRunParameters) {
  Loaded l(write(Tiny{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const struct {
    const char* lang;
    int32_t itn, lid, textnorm;
  } cases[] = {{"EN", 2, 0, 14}, {"en", 1, 4, 15}, {nullptr, 0, 0, 15}};
  for (const auto& c : cases) {
    auto p = params(c.lang, c.itn);
    const PrefixRows r = prefix_rows(l.m().hp, &p);
    EXPECT_EQ(r.lid, c.lid);
    EXPECT_EQ(r.event_emo[0], 1);
    EXPECT_EQ(r.event_emo[1], 2);
    EXPECT_EQ(r.textnorm, c.textnorm) << "itn " << c.itn;
  }
  EXPECT_EQ(prefix_rows(l.m().hp, nullptr).textnorm, 15);
}

TEST_F(SenseZuzezRun, GreedyDecodingCollapsesRepeatsAndNamesTheLanguage) {
  Loaded l(write(Tiny{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const int v = l.m().hp.vocab_size;
  struct Case {
    const char* what;
    std::vector<int32_t> argmax;
    const char* lang;
    bool keep_special;
    std::vector<int32_t> ids;
    std::string text, language;
  };
  const Case cases[] = {
      {"repeats and blanks", {0, sv::kHello, sv::kHello, 0, sv::kHello, 9}, nullptr, false,
       {sv::kHello, sv::kHello, 9}, "hello hellos", ""},
      {"first control names the language", {sv::kEn, sv::kHappy, sv::kHello, sv::kWorld}, "auto", false,
       {sv::kEn, sv::kHappy, sv::kHello, sv::kWorld}, "hello world", "en"},
      {"special pieces kept on request", {sv::kEn, sv::kHello}, "auto", true, {sv::kEn, sv::kHello},
       "<|en|> hello", "en"},
      {"event first", {sv::kHappy, sv::kEn, sv::kHello}, nullptr, false, {sv::kHappy, sv::kEn, sv::kHello}, "hello",
       ""},
      {"no speech", {sv::kNospeech}, "", false, {sv::kNospeech}, "", ""},
      {"word first", {sv::kHello, sv::kEn}, nullptr, false, {sv::kHello, sv::kEn}, "hello", ""},
      {"requested language", {sv::kZh, sv::kHello}, "zh", false, {sv::kZh, sv::kHello}, "hello", ""},
      {"nothing emitted", {0, 0}, nullptr, false, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& s = l.s();
    s.clear_result();
    const auto lp = testutil::one_hot_rows(c.argmax, v, -0.1f, -5.0f);  // log-probabilities
    auto p = params(c.lang, 0, c.keep_special);
    decode_and_populate(s, l.m(), &p, lp.data(), static_cast<int>(c.argmax.size()), v, c.lang, 24000);
    EXPECT_EQ(testutil::ids_of(s.tokens), c.ids);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.language, c.language);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, 1500);
    EXPECT_EQ(s.segments[0].n_tokens, static_cast<int32_t>(c.ids.size()));
    EXPECT_TRUE(s.valid);
  }
}

// A head that favours one piece at every position: the run's text and language are
// known exactly.
TEST_F(SenseZuzezRun, SteeredModelsGiveKnownResults) {
  const auto x = signal(16000);
  {
    Tiny t;
    t.head_boost[sv::kHello] = 60.0f;
    Loaded l(write(t, "hello.gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    auto p = params();
    ASSERT_EQ(transcribe_run(l.session, x.data(), static_cast<int32_t>(x.size()), &p), TRANSCRIBE_OK) << log_.all();
    EXPECT_STREQ(transcribe_full_text(l.session), "hello");
    EXPECT_EQ(transcribe_n_tokens(l.session), 1);
    EXPECT_EQ(transcribe_n_segments(l.session), 1);
  }
  {
    Tiny t;
    t.head_boost[sv::kEn] = 60.0f;
    Loaded l(write(t, "en.gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    auto p = params("auto");
    ASSERT_EQ(transcribe_run(l.session, x.data(), static_cast<int32_t>(x.size()), &p), TRANSCRIBE_OK) << log_.all();
    EXPECT_STREQ(transcribe_full_text(l.session), "");
    EXPECT_STREQ(transcribe_detected_language(l.session), "en");
    EXPECT_EQ(transcribe_n_tokens(l.session), 1);
  }
}

TEST_F(SenseZuzezRun, ShortAudioAndAbortEndTheRun) {
  Loaded l(write(Tiny{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto x = signal(400);
  EXPECT_EQ(run(l.session, x.data(), 399, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)"));
  ASSERT_EQ(run(l.session, x.data(), 400, nullptr), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.s().feats.size(), 16u);  // one LFR frame
  EXPECT_EQ(l.s().log_probs.size(), 5u * sv::pieces().size());

  int calls = 0;
  testutil::abort_at_once(l.s(), calls);
  l.s().feats.clear();
  EXPECT_EQ(run(l.session, x.data(), 400, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(l.s().aborted);
  EXPECT_TRUE(l.s().feats.empty());
}

class SenseZuzezBatch : public testutil::OpenTinyModelTest<Tiny, &sv::write_gguf, Loaded> {
 protected:
  // Each utterance alone: token ids and text.
  std::pair<std::vector<int32_t>, std::string> single(const std::vector<float>& x, const transcribe_run_params* p) {
    EXPECT_EQ(run(l_->session, x.data(), static_cast<int>(x.size()), p), TRANSCRIBE_OK);
    return {testutil::ids_of(l_->session->tokens), l_->session->text};
  }
};

TEST_F(SenseZuzezBatch, PaddedOrNotEachUtteranceMatchesItsSingleRun) {
  auto p = params("en", 2);
  for (bool equal : {true, false}) {
    SCOPED_TRACE(equal ? "equal lengths" : "unequal lengths");
    const auto a = signal(9600, 3), b = signal(equal ? 9600 : 4000, 4);
    const auto want_a = single(a, &p), want_b = single(b, &p);
    ASSERT_GT(want_a.first.size(), 2u) << "the seeded model should emit varied ids";
    auto& s = l_->s();
    s.batch_results.clear();
    const float* pcm[] = {a.data(), b.data()};
    const int n[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ASSERT_EQ(run_batch(l_->session, pcm, n, 2, &p), TRANSCRIBE_OK) << log_.all();
    EXPECT_EQ(ggml_get_tensor(s.compute_ctx, "batch.attn_pad_mask") != nullptr, !equal);
    EXPECT_EQ(ggml_get_tensor(s.compute_ctx, "batch.conv_pad_mask") != nullptr, !equal);
    ASSERT_EQ(s.batch_results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto& r = s.batch_results[i];
      EXPECT_EQ(r.status, TRANSCRIBE_OK);
      EXPECT_EQ(testutil::ids_of(r.tokens), (i == 0 ? want_a : want_b).first) << i;
      EXPECT_EQ(r.text, (i == 0 ? want_a : want_b).second) << i;
      EXPECT_EQ(r.segments.at(0).t1_ms, int64_t{n[i]} * 1000 / 16000);
    }
  }
}

TEST_F(SenseZuzezBatch, AMissingUtteranceFallsBackToSingleRuns) {
  const auto a = signal(8000);
  const auto want = single(a, nullptr);
  auto& s = l_->s();
  ASSERT_NO_FATAL_FAILURE(testutil::run_with_missing_second(&run_batch, s, a));
  EXPECT_EQ(s.batch_results[0].text, want.second);
  EXPECT_FALSE(s.batch_results[1].valid);
}

TEST_F(SenseZuzezBatch, AbortBeforeTheSecondDecodeKeepsOneResult) {
  const auto a = signal(8000), b = signal(6000, 5);
  auto& s = l_->s();
  s.batch_results.clear();
  testutil::AbortAfter abort{.stop_at = 2};
  s.abort_callback = &testutil::AbortAfter::cb;
  s.abort_user_data = &abort;
  const float* pcm[] = {a.data(), b.data()};
  const int n[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  EXPECT_EQ(run_batch(l_->session, pcm, n, 2, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s.batch_results.size(), 1u);
  EXPECT_TRUE(s.aborted);
}

}  // namespace
}  // namespace transcribe::sensevoice
