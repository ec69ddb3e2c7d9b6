#include "engine/families/voxtral/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/voxtral/graphs.h"
#include "engine/families/voxtral/voxtral_testutil.h"

namespace {

using namespace transcribe::voxtral_test;
using transcribe::testing::LogCapture;
namespace vx = transcribe::voxtral;

struct NoAllocCtx {
  NoAllocCtx() : ctx(ggml_init({size_t{64} << 20, nullptr, true})) {}
  ~NoAllocCtx() { ggml_free(ctx); }
  ggml_context* ctx;
};

TEST(VoxtralEncoder, RefusesFrameCountsOtherThanTwicePositionsAndStacksFramesIntoTokens) {
  testkit::TempDir dir;
  Tiny t;
  t.positions = 1500;
  t.downsample = 4;
  TinyModel tm(t);
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const vx::VoxtralModel& m = l.m();
  NoAllocCtx c;
  {
    LogCapture log;
    EXPECT_EQ(vx::build_encoder_graph(c.ctx, m.weights, m.hparams, 2999, false).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=2999 (must be positive even)"));
    EXPECT_EQ(vx::build_encoder_graph(c.ctx, m.weights, m.hparams, 3002, false).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "voxtral encoder: T_enc=1501 != max_source_positions=1500 (mel must be padded to 3000 "
                             "frames)"));
  }
  for (bool flash : {false, true}) {
    const vx::EncoderBuild e = vx::build_encoder_graph(c.ctx, m.weights, m.hparams, 3000, flash);
    ASSERT_NE(e.graph, nullptr);
    EXPECT_EQ(e.out->ne[0], t.dec.hidden);
    EXPECT_EQ(e.out->ne[1], 375);
    EXPECT_EQ(e.layers.size(), 1u);
  }
}

TEST(VoxtralPrompt, LaysOutTheTranscriptionAndTranslationPrompts) {
  testkit::TempDir dir;
  Loaded l(TinyModel().write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const vx::VoxtralModel& m = l.m();
  const Vocab& v = vocab();
  auto encoded = [&](const std::string& text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(m.vocab.encode(text, ids), TRANSCRIBE_OK);
    return ids;
  };
  auto expected = [&](const std::vector<int32_t>& tail) {
    std::vector<int32_t> ids{v.bos, v.inst, v.begin_audio};
    ids.insert(ids.end(), 375, v.audio);
    ids.insert(ids.end(), tail.begin(), tail.end());
    return ids;
  };
  vx::Prompt p;
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_EQ(vx::build_transcription_prompt(m, none, 375, p), TRANSCRIBE_OK);
    EXPECT_EQ(p.ids.size(), 380u);
    EXPECT_EQ(p.prefix, 3);
    EXPECT_EQ(p.suffix, 2);
    EXPECT_EQ(p.ids, expected({v.inst_end, v.transcribe}));
  }
  std::vector<int32_t> tail{v.inst_end};
  for (int32_t id : encoded("lang:de")) tail.push_back(id);
  tail.push_back(v.transcribe);
  ASSERT_EQ(vx::build_transcription_prompt(m, "de", 375, p), TRANSCRIBE_OK);
  EXPECT_EQ(p.ids, expected(tail));
  EXPECT_EQ(p.suffix, static_cast<int32_t>(tail.size()));

  struct Case {
    const char* target;
    const char* instruction;
  };
  for (const Case& c : {Case{"fr", "Translate this to French."}, Case{"ja", "Translate this to ja."},
                        Case{nullptr, "Translate this to English."}, Case{"hi", "Translate this to Hindi."}}) {
    SCOPED_TRACE(c.instruction);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.task = 1;
    rp.language = "de";  // not consulted when translating
    rp.target_language = c.target;
    ASSERT_EQ(vx::build_run_prompt(m, &rp, 375, p), TRANSCRIBE_OK);
    std::vector<int32_t> want = encoded(c.instruction);
    want.push_back(v.inst_end);
    EXPECT_EQ(p.ids, expected(want));
    EXPECT_EQ(p.prefix + 375 + p.suffix, static_cast<int32_t>(p.ids.size()));
  }
}

class VoxtralRun : public transcribe::testutil::SteeredModelTest<TinyModel, &steer_hello_world> {};

TEST_F(VoxtralRun, WindowsCoverTheAudioWithSilencePadding) {
  vx::VoxtralHParams hp;
  hp.fe_sample_rate = 16000;
  hp.fe_hop_length = 160;
  hp.max_source_positions = 1500;
  hp.downsample_factor = 4;
  struct Case {
    int64_t n;
    int32_t windows;
  };
  for (const Case& c : {Case{1, 1}, Case{480000, 1}, Case{480001, 2}, Case{960000, 2}}) {
    const vx::Windows w = vx::window_geometry(hp, c.n);
    EXPECT_EQ(w.count, c.windows) << c.n;
    EXPECT_EQ(w.samples, 480000);
    EXPECT_EQ(w.frames, 3000);
    EXPECT_EQ(w.tokens, 375);
  }
}

TEST_F(VoxtralRun, SteeredModelSaysHelloWorldAsOneSegment) {
  testkit::TempDir dir;
  TinyModel tm;
  const Vocab& v = vocab();
  // The translation prompt ends in [/INST], the transcription prompt in [TRANZODEZO].
  tm.steer({{v.transcribe, v.id(" Hello")},
            {v.inst_end, v.id(" Hello")},
            {v.id(" Hello"), v.id(" world")},
            {v.id(" world"), v.eos}});
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  transcribe_run_params de;
  transcribe_run_params_init(&de);
  de.language = "de";
  transcribe_run_params fr;
  transcribe_run_params_init(&fr);
  fr.task = 1;
  fr.target_language = "fr";
  struct Case {
    size_t n;
    const transcribe_run_params* p;
  };
  // One and two windows; a second run reuses the cache and the scheduler.
  for (const Case& c : {Case{16000, nullptr}, Case{16001, &de}, Case{4000, &fr}}) {
    SCOPED_TRACE(c.n);
    ASSERT_EQ(l.run(audio(c.n), c.p), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), "Hello world");
    EXPECT_FALSE(l.s().truncated);
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t0_ms, 0);
    EXPECT_EQ(l.s().segments[0].t1_ms, static_cast<int64_t>(c.n) / 16);
    EXPECT_EQ(l.s().audio_emb.size(), (c.n > 16000 ? 20u : 10u) * 16u);
  }
}

TEST_F(VoxtralRun, EndOfSequenceFirstGivesAnEmptyTextAndNoEndTruncates) {
  testkit::TempDir dir;
  const Vocab& v = vocab();
  {
    TinyModel tm;
    tm.steer({{v.transcribe, v.eos}});
    Loaded l(tm.write(dir / "eos.gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), "");
    EXPECT_EQ(l.s().segments.size(), 1u);
    EXPECT_TRUE(l.s().valid);
  }
  {
    TinyModel tm;
    tm.steer({{v.transcribe, v.id(" Hello")}, {v.id(" Hello"), v.id(" Hello")}});
    Loaded l(tm.write(dir / "loop.gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    LogCapture log;
    ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(l.s().truncated);
    EXPECT_TRUE(l.s().valid);
    // The budget is the 448-token reserve.
    std::string want = "Hello";
    for (int i = 1; i < 448; ++i) want += " Hello";
    EXPECT_EQ(l.text(), want);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "voxtral run: output truncated at 448 tokens"));
  }
}

TEST_F(VoxtralRun, PromptThatLeavesNoReserveIsTooLong) {
  testkit::TempDir dir;
  Tiny t;
  t.max_pos = 4096;
  TinyModel tm(t);
  steer_hello_world(tm);
  Loaded l(tm.write(dir / "m.gguf"), 2000);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture log;
  // 160 windows of 10 tokens: a 1605-token prompt, and 1605 + 448 > 2000.
  EXPECT_EQ(l.run(audio(160 * 16000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_FALSE(l.s().valid);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                           "voxtral run: input too long — 1600 audio tokens + 5 prompt exceed the 2000-token context "
                           "(need 2053 incl. generation reserve)"))
      << log.all();
  // 149 windows: 1495 + 448 fits.
  EXPECT_EQ(l.run(audio(149 * 16000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "Hello world");
}

TEST_F(VoxtralRun, AbortBetweenWindowsLeavesNoResult) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  // Polled on entry, before window 0 and before window 1: stop at the third poll.
  int polls = 0;
  transcribe_set_abort_callback(
      l.session, [](void* u) { return ++*static_cast<int*>(u) >= 3; }, &polls);
  EXPECT_EQ(l.run(audio(32000)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(polls, 3);
  EXPECT_FALSE(l.s().valid);
  EXPECT_TRUE(l.s().aborted);
}

}  // namespace
