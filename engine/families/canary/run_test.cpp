#include "engine/families/canary/run.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/canary/canary_testutil.h"

namespace {

using namespace transcribe::canary_test;
using transcribe::testing::LogCapture;
namespace canary = transcribe::canary;

// A steered model file: the prompt's last token starts the chain.
std::string steered(const std::vector<std::pair<int32_t, int32_t>>& next,
                    const std::function<void(TinyModel&)>& change = {}, const Tiny& t = {}) {
  TinyModel m(t);
  steer(m, t, next);
  if (change) change(m);
  return m.write(scratch_path());
}

const std::vector<std::pair<int32_t, int32_t>> kHelloWorld = {
    {kPnc, kHello}, {kHello, kWorld}, {kWorld, kBang}, {kBang, kEot}};

TEST(CanaryPrompt, ParametersChooseLanguagesTaskAndPunctuation) {
  TinyModel plain;
  plain.str_arr("stt.translation.pairs", {"en>de", "en>en"});
  Loaded l(plain.write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  struct Case {
    const char* what;
    std::function<void(transcribe_run_params&)> set;  // null: no parameters at all
    transcribe_status status;
    std::vector<int32_t> prompt;
  };
  const std::vector<Case> cases = {
      {"no parameters", nullptr, TRANSCRIBE_OK, {kSot, kEn, kTranscribe, kEn, kPnc}},
      {"defaults", [](auto&) {}, TRANSCRIBE_OK, {kSot, kEn, kTranscribe, kEn, kPnc}},
      {"punctuation off", [](auto& p) { p.pnc = 1; }, TRANSCRIBE_OK, {kSot, kEn, kTranscribe, kEn, kNoPnc}},
      {"punctuation on", [](auto& p) { p.pnc = 2; }, TRANSCRIBE_OK, {kSot, kEn, kTranscribe, kEn, kPnc}},
      {"German", [](auto& p) { p.language = "de"; }, TRANSCRIBE_OK, {kSot, kDe, kTranscribe, kDe, kPnc}},
      {"translate to German",
       [](auto& p) {
         p.task = 1;
         p.target_language = "de";
       },
       TRANSCRIBE_OK,
       {kSot, kEn, kTranslate, kDe, kPnc}},
      {"translate without a target", [](auto& p) { p.task = 1; }, TRANSCRIBE_OK, {kSot, kEn, kTranslate, kEn, kPnc}},
      {"pair not listed",
       [](auto& p) {
         p.task = 1;
         p.language = "de";
         p.target_language = "en";
       },
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
       {}},
      {"code in another case", [](auto& p) { p.language = "EN"; }, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_run_params p = run_params();
    if (c.set) c.set(p);
    std::vector<int32_t> prompt;
    EXPECT_EQ(canary::plan_prompt(l.m(), c.set ? &p : nullptr, false, prompt), c.status);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(prompt, c.prompt);
    }
  }
}

TEST(CanaryPrompt, Canary2CarriesContextEmotionAndTheOptionalSpacePiece) {
  TinyModel m(Tiny{.format = "canary2"});
  const std::vector<int32_t> nine = {kSoc, kSot, kEmo, kEn, kDe, kNoPnc, kNoItn, kNoTimestamp, kNoDiarize};
  {
    Loaded l(m.write(scratch_path()));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(canary::build_prompt_canary2(l.m(), l.m().hp, kEn, kDe, false), nine);
  }
  m.num("stt.canary.tokenizer.single_sp", GGUF_TYPE_BOOL, 1);
  m.keys.erase("stt.canary.special.nodiarize_id");
  Loaded l(m.write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_TRUE(canary::build_prompt_canary2(l.m(), l.m().hp, kEn, kDe, false).empty());
  canary::CanaryHParams hp = l.m().hp;
  hp.nodiarize_id = kNoDiarize;
  std::vector<int32_t> ten = {kSpace};
  ten.insert(ten.end(), nine.begin(), nine.end());
  EXPECT_EQ(canary::build_prompt_canary2(l.m(), hp, kEn, kDe, false), ten);
}

TEST(CanaryRun, SteeredModelsWriteTheirTextThroughTranscribeRun) {
  struct Case {
    const char* what;
    Tiny tiny;
    std::vector<std::pair<int32_t, int32_t>> next;
    bool gpu_paths;
  };
  const std::vector<Case> cases = {
      {"canary, token loop", Tiny{}, kHelloWorld, false},
      {"canary, step graph", Tiny{}, kHelloWorld, true},
      {"canary2, token loop", Tiny{.format = "canary2"}, {{kNoDiarize, kHello}, {kHello, kAgain}, {kAgain, kEot}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l(steered(c.next, {}, c.tiny));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    l.s().gpu_paths = c.gpu_paths;
    EXPECT_EQ(l.run(audio(16000)), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), c.next.size() == 4 ? "Hello world!" : "Hello again");
    EXPECT_EQ(transcribe_n_segments(l.session), 1);
    EXPECT_FALSE(l.s().truncated);
  }
}

TEST(CanaryRun, CacheLimitsCapTheOutputAndKeepItsText) {
  // A ten-token prompt in a 16-position cache leaves room for six tokens; the chain never
  // ends, so the sixth ends the run as truncated with all six kept.
  const Tiny t{.format = "canary2"};
  const std::string path =
      steered({{kNoDiarize, kHello}, {kHello, kWorld}, {kWorld, kHello}},
              [](TinyModel& m) { m.num("stt.canary.tokenizer.single_sp", GGUF_TYPE_BOOL, 1); }, t);
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "step graph" : "token loop");
    Loaded l(path, 16);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    l.s().gpu_paths = gpu;
    LogCapture log;
    EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(l.text(), "Hello world Hello world Hello world");
    EXPECT_TRUE(l.s().truncated);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "canary run: output truncated at 6 tokens")) << log.all();
  }
  // A cache shorter than the prompt is refused before anything is written into it.
  Loaded small(path, 9);
  ASSERT_EQ(small.status, TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(small.run(audio(8000)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary run: KV cache of 9 positions cannot hold the 10-token prompt"));
  EXPECT_EQ(small.s().kv.buffer, nullptr);
}

TEST(CanaryRun, EndOfStreamFirstGivesAnEmptyInvalidResult) {
  Loaded l(steered({{kPnc, kEot}}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_n_segments(l.session), 0);
  EXPECT_EQ(l.text(), "");
  EXPECT_FALSE(l.s().valid);
}

TEST(CanaryRun, AbortAndFailedRoundsKeepTheTokensSoFar) {
  const std::string path = steered({{kPnc, kHello}, {kHello, kWorld}, {kWorld, kHello}});
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "step graph" : "token loop");
    {
      // Polled once before the features, then once per round: the third poll stops the
      // run after the first token and one round.
      Loaded l(path);
      ASSERT_EQ(l.status, TRANSCRIBE_OK);
      l.s().gpu_paths = gpu;
      int polls = 0;
      transcribe_set_abort_callback(
          l.session, [](void* u) { return ++*static_cast<int*>(u) >= 3; }, &polls);
      EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_ERR_ABORTED);
      EXPECT_TRUE(l.s().aborted);
      EXPECT_EQ(l.text(), "Hello world");
    }
    {
      Loaded l(path);
      ASSERT_EQ(l.status, TRANSCRIBE_OK);
      l.s().gpu_paths = gpu;
      l.s().fail_round = 4;
      LogCapture log;
      EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_ERR_GGUF);
      EXPECT_EQ(l.text(), "Hello world Hello");
      EXPECT_FALSE(l.s().truncated);
      EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "compute failed at n_past=7")) << log.all();
    }
  }
}

TEST(CanaryRun, AudioBeyondThePositionTableIsRefused) {
  Loaded l(TinyModel().write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  // 400 s give 40001 feature frames and 5001 encoder frames: one more than 5000 positions.
  LogCapture log;
  EXPECT_EQ(l.run(std::vector<float>(400 * 16000, 0.01f)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                           "canary run: input too long — 5001 encoder frames exceed the 5000 the model supports "
                           "(~400 s max)"))
      << log.all();
}

TEST(CanaryRun, BothDecodeLoopsChooseTheSameTokens) {
  // Seeded weights: every token depends on attention over the cache and the audio.
  const std::string path = TinyModel(Tiny{.dec_layers = 2}).write(scratch_path());
  transcribe_run_params p = run_params();
  p.keep_special_tokens = 1;
  std::string texts[2];
  transcribe_status status[2];
  for (int gpu = 0; gpu < 2; ++gpu) {
    Loaded l(path, 20, 1);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    l.s().gpu_paths = gpu == 1;
    status[gpu] = l.run(audio(12000), &p);
    texts[gpu] = l.text();
  }
  EXPECT_EQ(status[0], status[1]);
  EXPECT_FALSE(texts[0].empty());
  EXPECT_EQ(texts[0], texts[1]);
}

TEST(CanaryRun, TheCacheIsKeptForTheSameEncoderLength) {
  Loaded l(steered(kHelloWorld));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
  const ggml_backend_buffer_t first = l.s().kv.buffer;
  const int32_t t_enc = l.s().kv.t_enc;
  ASSERT_EQ(l.run(audio(8000, 9)), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.buffer, first);
  ASSERT_EQ(l.run(audio(16000)), TRANSCRIBE_OK);
  EXPECT_NE(l.s().kv.t_enc, t_enc);
  EXPECT_EQ(l.text(), "Hello world!");
}

}  // namespace
