#include "engine/families/medasr/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/core/ctc_testutil.h"
#include "engine/core/fixture_testutil.h"
#include "engine/core/frontend_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/result_views_testutil.h"
#include "engine/families/medasr/medasr_testutil.h"

namespace transcribe::medasr {
namespace {

using medasr_test::Loaded;
using medasr_test::Tiny;

// Tones that change every 80 ms, so the frames (and the tiny model's classes) vary.
std::vector<float> signal(size_t n, uint64_t seed = 2) {
  std::vector<float> x = frontend_testdata::test_signal(n, seed);
  for (size_t i = 0; i < n; ++i) {
    const double f = 300.0 + 700.0 * static_cast<double>((i / 1280 + seed) % 9);
    x[i] = 0.001f * x[i] + 0.5f * static_cast<float>(std::sin(2.0 * M_PI * f * static_cast<double>(i) / 16000.0));
  }
  return x;
}

TEST(MedAsrDecode, GreedyCtcSkipsBlanksRepeatsAndMarkers) {
  constexpr int kVocab = 10, kBlank = 0;
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<int, float>>> rows;  // raised entries per row
    std::vector<int32_t> ids, frames;
  };
  auto arg = [](std::vector<int> a) {
    std::vector<std::vector<std::pair<int, float>>> r;
    for (int c : a) r.push_back({{c, 1.0f}});
    return r;
  };
  const Case cases[] = {
      {"blank splits a repeat", arg({kBlank, 5, 5, kBlank, 5}), {5, 5}, {1, 4}},
      {"a marker breaks a repeat", arg({5, 2, 5}), {5, 5}, {0, 2}},
      {"markers never emitted", arg({1, 3, 2}), {}, {}},
      {"ties take the first", {{{5, 1.0f}, {7, 1.0f}}}, {5}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<float> logits(c.rows.size() * kVocab, 0.0f);
    for (size_t t = 0; t < c.rows.size(); ++t) {
      for (auto [id, v] : c.rows[t]) logits[t * kVocab + static_cast<size_t>(id)] = v;
    }
    std::vector<int32_t> ids{99}, frames{99};
    decode_ctc_greedy(logits.data(), kVocab, static_cast<int>(c.rows.size()), kBlank, ids, frames);
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(frames, c.frames) << c.what;
  }
}

using MedAsrRun = testutil::TinyModelTest<Tiny, &medasr_test::write_gguf>;

TEST_F(MedAsrRun, SteeredModelGivesAKnownTimedToken) {
  Tiny t;
  t.head_boost[medasr_test::kCat] = 60.0f;
  Loaded l(write(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto x = signal(16000);
  ASSERT_EQ(transcribe_run(l.session, x.data(), static_cast<int32_t>(x.size()), nullptr), TRANSCRIBE_OK)
      << log_.all();
  EXPECT_STREQ(transcribe_full_text(l.session), "cat");
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 4);
  ASSERT_EQ(l.s().tokens.size(), 1u);
  const auto& tok = l.s().tokens[0];
  EXPECT_EQ(tok.id, medasr_test::kCat);
  EXPECT_EQ(tok.text, "\xE2\x96\x81" "cat");  // the stored piece, not the text form
  EXPECT_EQ(tok.t0_ms, 0);
  EXPECT_EQ(tok.t1_ms, 40);
  EXPECT_EQ(transcribe_n_segments(l.session), 0);
}

TEST_F(MedAsrRun, ShortAudioAndAbortEndTheRun) {
  Loaded l(write(Tiny{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  // 1200 samples give 6 mel frames: 2 after the first convolution, none after the second.
  const auto x = signal(1200);
  EXPECT_EQ(run(l.session, x.data(), static_cast<int>(x.size()), nullptr), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=10 T_enc=0)"))
      << log_.all();
  const auto y = signal(1360);  // 7 frames: one encoder frame
  EXPECT_EQ(run(l.session, y.data(), static_cast<int>(y.size()), nullptr), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.s().logits.size(), 10u);

  int calls = 0;
  testutil::abort_at_once(l.s(), calls);
  l.s().mel.clear();
  EXPECT_EQ(run(l.session, y.data(), static_cast<int>(y.size()), nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(l.s().aborted);
  EXPECT_TRUE(l.s().mel.empty());
}

class MedAsrBatch : public testutil::OpenTinyModelTest<Tiny, &medasr_test::write_gguf, Loaded> {
 protected:
  std::vector<transcribe_session::TokenEntry> single(const std::vector<float>& x) {
    l_->s().clear_result();
    EXPECT_EQ(run(l_->session, x.data(), static_cast<int>(x.size()), nullptr), TRANSCRIBE_OK);
    return l_->s().tokens;
  }
  // Logits of one utterance alone, frame after frame.
  std::vector<float> single_logits(const std::vector<float>& x) {
    single(x);
    return l_->s().logits;
  }
};

// Each utterance's logits over its own frames are those of its single run, with or
// without padding, and so are its tokens.
TEST_F(MedAsrBatch, PaddedOrNotEachUtteranceMatchesItsSingleRun) {
  constexpr size_t kVocab = 10;
  for (bool equal : {true, false}) {
    SCOPED_TRACE(equal ? "equal lengths" : "unequal lengths");
    const auto a = signal(16000, 3), b = signal(equal ? 16000 : 6000, 4);
    const auto want_a = single_logits(a), want_b = single_logits(b);
    const auto tok_a = single(a), tok_b = single(b);
    // The frames differ, so a mixed-up slice would show.
    ASSERT_GT(std::abs(want_a[0] - want_a[5 * kVocab]) + std::abs(want_a[3] - want_a[7 * kVocab + 3]), 1e-3f);
    auto& s = l_->s();
    s.batch_results.clear();
    const float* pcm[] = {a.data(), b.data()};
    const int n[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ASSERT_EQ(run_batch(l_->session, pcm, n, 2, nullptr), TRANSCRIBE_OK) << log_.all();
    EXPECT_EQ(ggml_get_tensor(s.compute_ctx, "enc.attn_pad_mask") != nullptr, !equal);
    EXPECT_EQ(ggml_get_tensor(s.compute_ctx, "enc.conv_pad_mask") != nullptr, !equal);
    const size_t stride = want_a.size();  // the longest utterance's frames
    ASSERT_EQ(s.logits.size(), 2 * stride);
    for (size_t i = 0; i < 2; ++i) {
      const auto& want = i == 0 ? want_a : want_b;
      float worst = 0.0f;
      for (size_t k = 0; k < want.size(); ++k) worst = std::max(worst, std::abs(s.logits[i * stride + k] - want[k]));
      EXPECT_LT(worst, 1e-3f) << i;
      ASSERT_EQ(s.batch_results.size(), 2u);
      EXPECT_EQ(s.batch_results[i].status, TRANSCRIBE_OK);
      EXPECT_EQ(testutil::ids_of(s.batch_results[i].tokens), testutil::ids_of(i == 0 ? tok_a : tok_b)) << i;
    }
  }
}

TEST_F(MedAsrBatch, FallbackAndUnusableBatches) {
  const auto a = signal(8000);
  const auto want = single(a);
  auto& s = l_->s();
  ASSERT_NO_FATAL_FAILURE(testutil::run_with_missing_second(&run_batch, s, a));
  EXPECT_EQ(testutil::ids_of(s.batch_results[0].tokens), testutil::ids_of(want));
  // The missing utterance's result is its status alone, not the one before it again.
  EXPECT_TRUE(s.batch_results[1].tokens.empty());
  EXPECT_EQ(s.batch_results[1].text, "");
  EXPECT_EQ(s.batch_results[1].encode_us, 0);

  // Even the longest utterance is too short for one encoder frame.
  s.batch_results.clear();
  const auto tiny = signal(1200);
  const float* short_pcm[] = {tiny.data(), tiny.data()};
  const int short_n[] = {1200, 1000};
  EXPECT_EQ(run_batch(l_->session, short_pcm, short_n, 2, nullptr), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(s.batch_results.empty());
}

}  // namespace
}  // namespace transcribe::medasr
