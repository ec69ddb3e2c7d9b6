#include "engine/families/gigaam/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/ctc_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/gigaam/gigaam_testutil.h"

namespace transcribe::gigaam {
namespace {

using gigaam_test::Tiny;
using gigaam_test::Tone;

// A transducer of one hidden unit everywhere whose logits are the output bias alone.
HostDecoderWeights constant_joint(std::vector<float> logits, GigaamHParams& hp) {
  hp = {};
  hp.enc_d_model = hp.pred_hidden = hp.joint_hidden = 1;
  hp.joint_n_classes = hp.pred_vocab = static_cast<int32_t>(logits.size());
  HostDecoderWeights w;
  w.embed.assign(logits.size(), 0.0f);
  w.lstm_wx = {std::vector<float>(4, 0.0f)};
  w.lstm_wh = w.lstm_wx;
  w.lstm_bias = w.lstm_wx;
  w.joint_enc_w = w.joint_enc_b = w.joint_pred_w = w.joint_pred_b = {0.0f};
  w.joint_out_w.assign(logits.size(), 0.0f);
  w.joint_out_b = std::move(logits);
  return w;
}

TEST(GigaamRnntSearch, CapsTokensPerFrameAndBreaksTiesTowardTheLowerClass) {
  GigaamHParams hp;
  const std::vector<float> enc{0.3f, -0.2f};
  std::vector<int32_t> ids, frames;
  // Never the blank (class 2): exactly 10 tokens per frame, each stamped with its frame.
  HostDecoderWeights w = constant_joint({1.0f, 0.0f, 0.0f}, hp);
  ASSERT_EQ(decode_rnnt_greedy(w, hp, enc.data(), 2, 10, ids, frames), TRANSCRIBE_OK);
  ASSERT_EQ(ids.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(ids[i], 0);
    EXPECT_EQ(frames[i], i < 10 ? 0 : 1);
  }
  // Blank and class 1 tie at the top: class 1 wins.
  w = constant_joint({0.0f, 1.0f, 1.0f}, hp);
  ASSERT_EQ(decode_rnnt_greedy(w, hp, enc.data(), 1, 10, ids, frames), TRANSCRIBE_OK);
  EXPECT_EQ(ids, std::vector<int32_t>(10, 1));
  // Blank alone at the top: nothing.
  w = constant_joint({0.0f, 1.0f, 2.0f}, hp);
  ASSERT_EQ(decode_rnnt_greedy(w, hp, enc.data(), 2, 10, ids, frames), TRANSCRIBE_OK);
  EXPECT_TRUE(ids.empty());
}

// CTC over K = 3 (a, b, blank) whose logits are the encoder rows themselves.
struct CtcCase {
  GigaamHParams hp;
  HostDecoderWeights w;
  CtcCase() {
    hp.enc_d_model = 3;
    hp.ctc_n_classes = 3;
    w.ctc_w = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    w.ctc_b = {0, 0, 0};
  }
};

TEST(GigaamCtcSearch, CollapsesRepeatsAndKeepsRepeatsSplitByTheBlank) {
  CtcCase c;
  const auto enc = testutil::one_hot_rows({0, 0, 2, 0, 1, 1}, 3, 5.0f);
  std::vector<int32_t> ids, frames;
  ASSERT_EQ(decode_ctc_greedy(c.w, c.hp, enc.data(), 6, ids, frames), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(frames, (std::vector<int32_t>{0, 3, 4}));
}

TEST(GigaamCtcSearch, RefusesAHostHeadOfTheWrongSize) {
  CtcCase c;
  c.w.ctc_b.pop_back();
  const auto enc = testutil::one_hot_rows({0}, 3, 5.0f);
  std::vector<int32_t> ids{7}, frames{7};
  testing::LogCapture log;
  EXPECT_EQ(decode_ctc_greedy(c.w, c.hp, enc.data(), 1, ids, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                           "gigaam decoder (ctc): host head shape mismatch (ctc_w=9 expected=9, ctc_b=2 expected=3)"))
      << log.all();
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(decode_ctc_greedy(c.w, c.hp, nullptr, 1, ids, frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Both heads over the steered weights: a band held over several frames is one token,
// stamped with its first frame (frame k is 40k to 40k + 40 ms) and no word index.
TEST(GigaamRun, SteeredHeadsTranscribeTonesWithFrameTimes) {
  const std::string sp = "\xE2\x96\x81", a = sp + "a", b = sp + "b", c = sp + "c";
  struct Case {
    const char* what;
    bool ctc;
    int frames;
    std::vector<Tone> tones;
    const char* text;
    std::vector<testutil::TokenView> tokens;
  };
  const Case cases[] = {
      {"transducer", false, 16, {Tone{0, 2, 5}, Tone{1, 7, 10}, Tone{2, 12, 15}}, "a b c",
       {{0, a, 80, 120, -1}, {1, b, 280, 320, -1}, {2, c, 480, 520, -1}}},
      // The silent frame 4 separates the two a's; b follows a directly.
      {"ctc", true, 12, {Tone{0, 1, 4}, Tone{0, 5, 7}, Tone{1, 7, 10}}, "a a b",
       {{0, a, 40, 80, -1}, {0, a, 200, 240, -1}, {1, b, 280, 320, -1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Tiny t;
    t.ctc = k.ctc;
    if (!k.ctc) t.lstm_wx_type = GGML_TYPE_Q8_0;  // the host transducer runs it dequantised
    gigaam_test::Loaded l(gigaam_test::write_steered(t));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    ASSERT_EQ(l.run(gigaam_test::tones(k.frames, k.tones)), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), k.text);
    EXPECT_EQ(testutil::tokens_of(l.session), k.tokens);
    EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 4);
    EXPECT_EQ(l.s().encoded_host.size(), static_cast<size_t>(k.frames) * 8u);
    // Silence alone: a valid, empty result.
    ASSERT_EQ(l.run(std::vector<float>(4000, 0.0f)), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), "");
    EXPECT_EQ(transcribe_n_tokens(l.session), 0);
  }
}

TEST(GigaamRun, ShortAudioIsRefusedQuietly) {
  gigaam_test::Loaded l(gigaam_test::write_model(Tiny{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  testing::LogCapture log;
  EXPECT_EQ(l.run(std::vector<float>(399, 0.1f)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.records().empty()) << log.all();
  EXPECT_EQ(transcribe_n_tokens(l.session), 0);
  EXPECT_EQ(l.run(std::vector<float>(400, 0.1f)), TRANSCRIBE_OK);
}

TEST(GigaamRun, LongAudioWarnsPastTheTrainedWindowOnly) {
  GigaamHParams hp;
  hp.fe_sample_rate = 16000;
  struct Case {
    int32_t rate;
    size_t samples;
    bool warns;
  };
  for (const Case c : {Case{16000, 400000, false}, Case{16000, 400016, true}, Case{0, 10000000, false}}) {
    SCOPED_TRACE(c.samples);
    hp.fe_sample_rate = c.rate;
    testing::LogCapture log;
    warn_long_audio(hp, c.samples);
    EXPECT_EQ(log.contains(TRANSCRIBE_LOG_WARN, "gigaam run: audio is 25.0 s, beyond the ~25 s window"), c.warns)
        << log.all();
  }
}

TEST(GigaamRun, ModelWithoutLayersLoadsButCannotRun) {
  Tiny t;
  t.layers = 0;
  gigaam_test::Loaded l(gigaam_test::write_model(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  testing::LogCapture log;
  EXPECT_EQ(l.run(gigaam_test::audio(3200)), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing"));
}

TEST(GigaamRun, AbortIsPolledOnceBeforeTheWork) {
  gigaam_test::Loaded l(gigaam_test::write_model(Tiny{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  struct Poll {
    int calls = 0;
    bool answer = false;
  } poll;
  transcribe_set_abort_callback(
      l.session,
      [](void* u) {
        auto* p = static_cast<Poll*>(u);
        ++p->calls;
        return p->answer;
      },
      &poll);
  EXPECT_EQ(l.run(gigaam_test::audio(3200)), TRANSCRIBE_OK);
  EXPECT_EQ(poll.calls, 1);
  poll.answer = true;
  EXPECT_EQ(l.run(gigaam_test::audio(3200)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(poll.calls, 2);
  EXPECT_EQ(transcribe_n_tokens(l.session), 0);
}

}  // namespace
}  // namespace transcribe::gigaam
