#include "engine/families/qwen3_asr/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/qwen3_asr/graphs.h"
#include "engine/families/qwen3_asr/qwen3_asr_testutil.h"

namespace transcribe::qwen3_asr {
namespace {

using qwen3_asr_test::audio;
using qwen3_asr_test::Loaded;
using qwen3_asr_test::TinyModel;
using qwen3_asr_test::vocab;

// Samples whose centred log-mel matrix has `frames` frames (hop 160).
std::vector<float> clip_of_frames(int frames) { return audio(static_cast<size_t>(frames - 1) * 160); }

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class Qwen3AsrRun : public testutil::SteeredModelTest<TinyModel, &qwen3_asr_test::steer_hello_world> {};

TEST(Qwen3AsrAnswer, SplitsLanguageAndTranscriptAtTheMarker) {
  struct Case {
    const char* decoded;
    bool forced;
    const char* text;
    const char* language;
  };
  for (const Case& c : {
           Case{"language English<asr_text>Hello.", false, "Hello.", "en"},
           Case{"language English \n<asr_text>Hi", false, "Hi", "en"},
           Case{"language english<asr_text>Hi", false, "Hi", ""},
           Case{"language Klingon<asr_text> Qapla'", false, " Qapla'", ""},
           Case{"language Filipino<asr_text>", false, "", "fil"},
           Case{"no marker at all", false, "no marker at all", ""},
           Case{"Hello world", true, "Hello world", ""},
           Case{"language English<asr_text>Hi", true, "Hi", ""},
           Case{"<asr_text>x language English", false, "x language English", ""},
       }) {
    const ParsedAnswer a = parse_answer(c.decoded, c.forced);
    EXPECT_EQ(a.text, c.text) << c.decoded;
    EXPECT_EQ(a.language, c.language) << c.decoded;
  }
}

TEST_F(Qwen3AsrRun, PromptWrapsThePlaceholdersInTheChatTurns) {
  Loaded l(write(TinyModel{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const QwenAsrModel& m = l.m();
  const ChatTokens& c = m.chat;
  const QwenAsrHParams& hp = m.hparams;
  std::vector<int32_t> ids;
  std::vector<int64_t> positions;
  build_prompt_tokens(hp, c, 3, nullptr, ids, positions);
  const std::vector<int32_t> want{c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user,
                                  c.newline, hp.audio_start_token_id, hp.audio_token_id, hp.audio_token_id,
                                  hp.audio_token_id, hp.audio_end_token_id, c.im_end, c.newline, c.im_start,
                                  c.assistant, c.newline};
  EXPECT_EQ(ids, want);
  EXPECT_EQ(positions, (std::vector<int64_t>{9, 10, 11}));

  std::vector<int32_t> prefix;
  ASSERT_EQ(encode_language_prefix(m.vocab, "fil", prefix), TRANSCRIBE_OK);
  ASSERT_FALSE(prefix.empty());
  EXPECT_EQ(prefix.back(), vocab().asr_text);
  EXPECT_EQ(m.vocab.decode(prefix.data(), static_cast<int32_t>(prefix.size() - 1)), "language Filipino");
  build_prompt_tokens(hp, c, 3, &prefix, ids, positions);
  EXPECT_EQ(ids.size(), want.size() + prefix.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), ids.end() - static_cast<ptrdiff_t>(prefix.size())));

  EXPECT_EQ(encode_language_prefix(m.vocab, "xx", prefix), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"xx\""));
  EXPECT_TRUE(prefix.empty());
  EXPECT_EQ(encode_language_prefix(m.vocab, "", prefix), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(encode_language_prefix(m.vocab, "EN", prefix), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

TEST_F(Qwen3AsrRun, SteeredModelAnswersHelloWorldInEnglish) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run(audio(16000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "Hello world");
  EXPECT_STREQ(transcribe_detected_language(l.session), "en");
  ASSERT_EQ(transcribe_n_segments(l.session), 1);
  const auto& seg = l.s().segments[0];
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 1000);
  EXPECT_EQ(seg.text, "Hello world");
  EXPECT_FALSE(l.s().truncated);
  // A forced language ends the prompt with the marker, so the answer is the bare
  // transcript and no language is detected.
  ASSERT_EQ(l.run(audio(16000), "en"), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "Hello world");
  EXPECT_STREQ(transcribe_detected_language(l.session), "");
}

TEST_F(Qwen3AsrRun, EncoderGivesOneEmbeddingPerTimedAudioToken) {
  Loaded l(write(TinyModel{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (int frames : {250, 100}) {
    l.run(clip_of_frames(frames));
    const size_t n_frames = l.s().mel.size() / 16;
    ASSERT_EQ(n_frames, static_cast<size_t>(frames));
    const int32_t t_enc = compute_encoder_timing(frames, l.m().hparams).t_enc;
    EXPECT_EQ(l.s().audio_emb.size(), static_cast<size_t>(t_enc) * 16) << frames;
  }
}

TEST_F(Qwen3AsrRun, EndOfSequenceFirstGivesAnEmptyValidResult) {
  TinyModel m;
  m.steer({{vocab().id("\n"), vocab().eos}});
  Loaded l(write(m));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "");
  EXPECT_TRUE(l.s().valid);
  EXPECT_EQ(transcribe_n_segments(l.session), 1);
}

TEST_F(Qwen3AsrRun, AnswerWithoutEndStopsAtTheBudgetAndKeepsItsText) {
  TinyModel m;
  const auto& v = vocab();
  m.steer({{v.id("\n"), v.id("Hello")}, {v.id("Hello"), v.id(" world")}, {v.id(" world"), v.id("Hello")}});
  Loaded l(write(m));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(l.s().truncated);
  EXPECT_TRUE(l.s().valid);
  EXPECT_EQ(count(l.text(), "Hello"), 128);
  EXPECT_EQ(count(l.text(), " world"), 128);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_WARN, "output truncated at 256 tokens"));
}

TEST_F(Qwen3AsrRun, RefusalsComeBeforeAnyFeatureIsComputed) {
  Loaded l(write(TinyModel{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.run(audio(16000), "xx"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(l.s().mel.empty());
  EXPECT_FALSE(l.s().valid);
  transcribe_set_abort_callback(l.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(l.run(audio(16000)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().mel.empty());
  EXPECT_FALSE(l.s().valid);
  EXPECT_EQ(l.text(), "");
}

TEST_F(Qwen3AsrRun, PromptThatLeavesNoRoomForTheAnswerIsTooLong) {
  {
    Loaded l(write(TinyModel{}), 300);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(l.run(clip_of_frames(1000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                              "130 audio + 15 prompt tokens leave no room for output within the 300-token context "
                              "(need 401)"));
    EXPECT_FALSE(l.s().valid);
  }
  // Without a limit the same clip needs 401 positions: the session's cache is reused.
  Loaded l(write(TinyModel{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const transcribe_status st = l.run(clip_of_frames(1000));
  EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  EXPECT_EQ(l.s().kv.n_ctx, kInitialCache);
}

TEST_F(Qwen3AsrRun, BatchGivesEachClipItsOwnResult) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> a = audio(16000), b = audio(8000, 9);
  const float* clips[] = {a.data(), nullptr, b.data()};
  const int lengths[] = {16000, 16000, 8000};
  ASSERT_EQ(run_batch(l.session, clips, lengths, 3, nullptr), TRANSCRIBE_OK);
  const auto r = l.s().batch_results;  // a later single run clears the list
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(r[2].status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run(a), TRANSCRIBE_OK);
  EXPECT_EQ(r[0].text, l.text());
  EXPECT_EQ(r[0].language, "en");
  ASSERT_EQ(l.run(b), TRANSCRIBE_OK);
  EXPECT_EQ(r[2].text, l.text());
  ASSERT_EQ(r[2].segments.size(), 1u);
  EXPECT_EQ(r[2].segments[0].t1_ms, 500);
  EXPECT_EQ(run_batch(l.session, clips, lengths, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace transcribe::qwen3_asr
