#include "engine/families/funasr_nano/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/funasr_nano/funasr_nano_testutil.h"
#include "tests/testkit/testkit.h"

namespace transcribe::funasr_nano {
namespace {

using funasr_nano_test::audio;
using funasr_nano_test::Loaded;
using funasr_nano_test::Tiny;
using funasr_nano_test::TinyModel;
using funasr_nano_test::vocab;

TEST(FunAsrNanoPrompt, InstructionFollowsLanguageAndNormalisation) {
  struct Case {
    const char* language;
    bool itn_on;
    std::string want;
  };
  for (const Case& c : {Case{nullptr, false, "语音转写，不进行文本规整："}, Case{"", false, "语音转写，不进行文本规整："},
                        Case{nullptr, true, "语音转写："}, Case{"英文", true, "语音转写成英文："},
                        Case{"英文", false, "语音转写成英文，不进行文本规整："}}) {
    EXPECT_EQ(instruction_text(c.language, c.itn_on), c.want) << (c.language ? c.language : "null") << c.itn_on;
  }
}

TEST(FunAsrNanoPrompt, AudioSlotsCoverEightLfrFramesAtTheLowFrameRate) {
  struct Case {
    int32_t t;
    int32_t low, plain;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{8, 1, 8}, Case{9, 2, 9}, Case{17, 3, 17}}) {
    EXPECT_EQ(compute_fake_token_len(c.t, true), c.low) << c.t;
    EXPECT_EQ(compute_fake_token_len(c.t, false), c.plain) << c.t;
  }
}

class FunAsrNanoRun : public testutil::ModelFileTest {
 protected:
  static std::string steered_path(testkit::TempDir& dir, const std::vector<std::pair<int32_t, int32_t>>& edges,
                                  Tiny t = {}) {
    TinyModel m(t);
    m.steer(edges);
    return m.write(dir / "steered.gguf");
  }
};

TEST_F(FunAsrNanoRun, PromptSplicesAudioSlotsBetweenTheTurns) {
  Loaded l(write(TinyModel{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto& v = vocab();
  std::vector<int32_t> ids;
  int32_t prefix_len = -1;
  ASSERT_EQ(build_funasr_nano_prompt(l.m().vocab, l.m().chat, nullptr, false, 3, ids, prefix_len), TRANSCRIBE_OK);
  ASSERT_GT(prefix_len, 4);
  EXPECT_EQ(ids.front(), v.im_start);
  EXPECT_EQ(ids[1], v.id("system"));
  EXPECT_EQ(ids[2], v.id("\n"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ids[static_cast<size_t>(prefix_len + i)], 0);
  const std::vector<int32_t> suffix = {v.im_end, v.id("\n"), v.im_start, v.id("assistant"), v.id("\n")};
  ASSERT_EQ(ids.size(), static_cast<size_t>(prefix_len) + 3 + suffix.size());
  EXPECT_EQ(std::vector<int32_t>(ids.end() - 5, ids.end()), suffix);
  // The instruction's bytes come back from the ids before the slots.
  const std::string head = l.m().vocab.decode(ids.data(), prefix_len);
  EXPECT_NE(head.find("user\n语音转写，不进行文本规整："), std::string::npos) << head;
  // A language that is not UTF-8 is bad input, not a crash.
  EXPECT_EQ(build_funasr_nano_prompt(l.m().vocab, l.m().chat, "\xff\xfe", true, 1, ids, prefix_len),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(FunAsrNanoRun, SteeredModelSaysHelloWorld) {
  const auto& v = vocab();
  Loaded l(steered_path(dir_, {{v.id("\n"), v.id("Hello")}, {v.id("Hello"), v.id(" world")}, {v.id(" world"), v.eos}}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> pcm = audio(16000);
  ASSERT_EQ(l.run(pcm), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "Hello world");
  ASSERT_EQ(transcribe_n_segments(l.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), TRANSCRIBE_OK);
  EXPECT_EQ(seg.t1_ms, 1000);
  EXPECT_FALSE(l.s().truncated);
}

TEST_F(FunAsrNanoRun, EndOfStreamFirstGivesEmptyText) {
  const auto& v = vocab();
  Loaded l(steered_path(dir_, {{v.id("\n"), v.eos}}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "");
  EXPECT_EQ(transcribe_n_segments(l.session), 1);
}

TEST_F(FunAsrNanoRun, CapAt256IdsKeepsTheTextAndWarns) {
  const auto& v = vocab();
  Loaded l(steered_path(dir_, {{v.id("\n"), v.id("Hello")}, {v.id("Hello"), v.id("Hello")}}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  std::string want;
  for (int i = 0; i < 256; ++i) want += "Hello";
  EXPECT_EQ(l.text(), want);
  EXPECT_TRUE(l.s().truncated);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_WARN, "output truncated at 256 tokens"));
}

TEST_F(FunAsrNanoRun, TooLittleAudioForOneLfrFrameIsBadInput) {
  Loaded l(write(TinyModel{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.run(audio(300)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=300 -> T_lfr=0)"));
}

TEST_F(FunAsrNanoRun, AbortAfterTheStartDoesNotStopTheRun) {
  const auto& v = vocab();
  Loaded l(steered_path(dir_, {{v.id("\n"), v.id("Hello")}, {v.id("Hello"), v.eos}}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  int polls = 0;
  transcribe_set_abort_callback(
      l.session, [](void* u) { return ++*static_cast<int*>(u) > 1; }, &polls);
  EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "Hello");
  EXPECT_EQ(polls, 1);
  // Asked before the start, it stops the run.
  EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_ERR_ABORTED);
}

// Without the low frame rate every LFR frame is one slot, so about 1770 slots make a
// prompt of 1800 ids.
TEST_F(FunAsrNanoRun, LongPromptGrowsTheCacheOrIsRefusedByTheSessionContext) {
  const auto& v = vocab();
  TinyModel m;
  m.num(TinyModel::fk("adaptor.use_low_frame_rate"), GGUF_TYPE_BOOL, 0);
  m.steer({{v.id("\n"), v.eos}});
  const std::string path = m.write(dir_ / "plain.gguf");
  const std::vector<float> pcm = audio(static_cast<size_t>(1770) * 960);
  {
    Loaded l(path);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    ASSERT_EQ(l.run(pcm), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().kv.n_ctx, 4096);
    // A shorter utterance reuses the larger cache.
    ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().kv.n_ctx, 4096);
  }
  Loaded l(path, 2000);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.run(pcm), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "within the 2000-token context"));
  EXPECT_EQ(l.s().kv.n_ctx, 2048);
}

// ---- batched run ----

class FunAsrNanoBatch : public FunAsrNanoRun {
 protected:
  // The clips a, a missing one (null) of a's length, b and c through the batch slot.
  static transcribe_status batch_with_a_missing_clip(Loaded& l, const std::vector<float>& a,
                                                     const std::vector<float>& b, const std::vector<float>& c) {
    const std::vector<const float*> ptrs = {a.data(), nullptr, b.data(), c.data()};
    const std::vector<int> lens = {static_cast<int>(a.size()), static_cast<int>(a.size()), static_cast<int>(b.size()),
                                   static_cast<int>(c.size())};
    l.s().batch_results.clear();
    return arch.run_batch(l.session, ptrs.data(), lens.data(), static_cast<int>(ptrs.size()), nullptr);
  }
};

TEST_F(FunAsrNanoBatch, SequentialPathDropsTheTextOfACappedRun) {
  const auto& v = vocab();
  Loaded l(steered_path(dir_, {{v.id("\n"), v.id("Hello")}, {v.id("Hello"), v.id("Hello")}}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> a = audio(8000);
  // One clip, and several clips with the decoder's flash attention off, run one by one.
  for (const int n : {1, 2}) {
    SCOPED_TRACE(n);
    l.s().dec_flash = n == 1;
    ASSERT_EQ(l.run_batch(std::vector<std::vector<float>>(static_cast<size_t>(n), a)), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), static_cast<size_t>(n));
    for (const auto& r : l.s().batch_results) {
      EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
      EXPECT_EQ(r.text, "");
    }
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
  }
}

TEST_F(FunAsrNanoBatch, BatchedPathDecodesEachClipFromItsOwnLastRow) {
  const auto& v = vocab();
  Loaded l(steered_path(dir_, {{v.id("\n"), v.id("Hello")}, {v.id("Hello"), v.id(" world")}, {v.id(" world"), v.eos}}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  // Lengths of 1, 3 and 2 audio slots: the prompts differ in length.
  const std::vector<float> a = audio(8000), b = audio(24000, 5), c = audio(16000, 7);
  ASSERT_EQ(batch_with_a_missing_clip(l, a, b, c), TRANSCRIBE_OK);
  const auto& r = l.s().batch_results;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  for (const size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(r[i].status, TRANSCRIBE_OK) << i;
    EXPECT_EQ(r[i].text, "Hello world") << i;
    ASSERT_EQ(r[i].segments.size(), 1u);
  }
  EXPECT_EQ(r[2].segments[0].t1_ms, 1500);
  EXPECT_EQ(l.s().kv_batched_n_seq, 4);
  // The same shape again reuses the batched cache.
  ggml_tensor* k = l.s().kv_batched.k;
  ASSERT_EQ(batch_with_a_missing_clip(l, a, b, c), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv_batched.k, k);
  EXPECT_EQ(l.s().batch_results[3].text, "Hello world");
}

TEST_F(FunAsrNanoBatch, BatchedTextsEqualTheSingleRuns) {
  Loaded l(write(TinyModel{}), 0, 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> clips = {audio(8000), audio(20000, 9)};
  const auto single = l.run_each(clips);
  for (const auto& r : single) ASSERT_TRUE(r.status == TRANSCRIBE_OK || r.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  ASSERT_EQ(l.run_batch(clips), TRANSCRIBE_OK);
  testutil::expect_single_runs(l.s().batch_results, single);
}

TEST_F(FunAsrNanoBatch, AllTooLongGivesAudioTooLongEachWithoutADecoder) {
  Loaded l(write(TinyModel{}), 300);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> a = audio(16000);
  ASSERT_EQ(l.run_batch({a, a}), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  for (const auto& r : l.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(l.s().kv_batched.k, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "funasr_nano run_batch: utterance 1 input too long"));
}

}  // namespace
}  // namespace transcribe::funasr_nano
