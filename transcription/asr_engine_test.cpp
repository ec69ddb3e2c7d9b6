#include "transcription/asr_engine.h"

#include <future>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "transcription/larynx/fake_engine_rig.h"

namespace transcription::asr_engine {
namespace {

class AsrEngineTest : public stub_engine::StubTest {
 protected:
  std::unique_ptr<AsrEngine> open() {
    auto e = load(model_path());
    EXPECT_TRUE(e) << e.error();
    return e ? std::move(*e) : nullptr;
  }
  std::vector<float> samples = std::vector<float>(1600, 0.0f);
};

std::string term(std::size_t chars, char c) { return std::string(chars, c); }

TEST(BiasPrompt, TheNewestTermsThatFitWin) {
  struct Case {
    std::vector<std::string> terms;
    std::optional<std::size_t> chars;
  } cases[] = {
      {{}, std::nullopt},
      {{term(200, 'a'), term(200, 'b'), term(100, 'c')}, 302},
      {{term(447, 'a')}, std::nullopt},
      {{term(446, 'a')}, 446},
      {{term(10, 'a'), term(447, 'b')}, std::nullopt},  // the newest alone is too long
      {{term(222, 'a'), term(222, 'b')}, 446},
  };
  for (const auto& c : cases) {
    auto bias = build_bias_prompt(c.terms);
    ASSERT_EQ(bias.has_value(), c.chars.has_value()) << c.terms.size();
    if (c.chars) {
      EXPECT_EQ(bias->size(), *c.chars);
    }
  }
  const std::vector<std::string> terms{term(200, 'a'), term(200, 'b'), term(100, 'c')};
  EXPECT_EQ(*build_bias_prompt(terms), term(200, 'b') + ", " + term(100, 'c'));
}

TEST(BiasPrompt, CountsCharactersNotBytes) {
  // 446 two-byte characters (892 bytes) are kept whole.
  std::string accented;
  for (int i = 0; i < 446; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(build_bias_prompt(std::vector<std::string>{accented}), accented);
  EXPECT_FALSE(build_bias_prompt(std::vector<std::string>{accented + "e"}));
}

TEST(RunOptions, OnlyWhisperGetsTheBias) {
  const auto whisper = run_options("whisper", "fr", "Kubernetes");
  ASSERT_TRUE(whisper.extension);
  EXPECT_EQ(whisper.extension->whisper.initial_prompt, "Kubernetes");
  EXPECT_EQ(whisper.language, "fr");
  EXPECT_EQ(whisper.timestamps, 1);
  EXPECT_EQ(whisper.speculation_depth, -1);
  EXPECT_FALSE(whisper.target_language);

  EXPECT_FALSE(run_options("parakeet", "fr", "Kubernetes").extension);
  EXPECT_FALSE(run_options("whisper", std::nullopt, "").extension);
  EXPECT_FALSE(run_options("whisper", std::nullopt, std::nullopt).extension);
  EXPECT_FALSE(run_options("whisper_v2", std::nullopt, "x").extension);
}

TEST_F(AsrEngineTest, TheBiasReachesAWhisperModelAsItsPrompt) {
  stub_engine::script().arch = "whisper";
  auto e = open();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->transcribe(samples, "en", "Kubernetes, GitHub"));
  const auto r = stub_engine::runs().at(0);
  ASSERT_TRUE(r.has_ext);
  EXPECT_EQ(r.ext_size, 80u);
  EXPECT_EQ(r.ext_kind, 0x4E524857u);
  EXPECT_EQ(r.ext_prompt, "Kubernetes, GitHub");
  EXPECT_EQ(r.language, "en");
}

TEST_F(AsrEngineTest, ANonWhisperModelGetsNoExtension) {
  auto e = open();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->transcribe(samples, std::nullopt, "Kubernetes"));
  EXPECT_FALSE(stub_engine::runs().at(0).has_ext);
  EXPECT_FALSE(stub_engine::runs().at(0).language);
}

TEST_F(AsrEngineTest, PlainTextIsUntouchedAndTimedTextIsTrimmed) {
  auto& result = stub_engine::script().result;
  result.text = "  Hello world. \n";
  result.detected_language = "en";
  result.timestamp_kind = 3;
  result.segments = {{1500, 3250, " Hello world. "}};
  result.words = {{1500, 2000, " Hello"}, {2000, 3250, " world."}};
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->transcribe(samples, std::nullopt, std::nullopt).value(), "  Hello world. \n");
  EXPECT_EQ(e->last_detected_language(), "en");

  const auto timed = e->transcribe_timed(samples, std::nullopt, std::nullopt).value();
  EXPECT_EQ(timed.text, "Hello world.");
  EXPECT_EQ(timed.kind, TimedKind::Word);
  EXPECT_EQ(timed.segments, (std::vector<TimedSpan>{{1.5, 3.25, "Hello world."}}));
  EXPECT_EQ(nlohmann::ordered_json(timed.segments[0]).dump(),
            R"({"startSeconds":1.5,"endSeconds":3.25,"text":"Hello world."})");
  EXPECT_EQ(timed.words, (std::vector<TimedSpan>{{1.5, 2.0, "Hello"}, {2.0, 3.25, "world."}}));
}

TEST_F(AsrEngineTest, AFailedDecodeLeavesNoDetectedLanguage) {
  stub_engine::script().result.detected_language = "de";
  auto e = open();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->transcribe(samples, std::nullopt, std::nullopt));
  EXPECT_EQ(e->last_detected_language(), "de");
  stub_engine::script().run_status = TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  auto r = e->transcribe_timed(samples, "xx", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "transcription failed: unsupported request: run: unsupported language (status 10)");
  EXPECT_FALSE(e->last_detected_language());
}

TEST_F(AsrEngineTest, TheCancelHandleStopsTheRunningDecodeAndOutlivesTheEngine) {
  stub_engine::script().run_waits_for_abort = true;
  auto e = open();
  ASSERT_TRUE(e);
  auto cancel = e->cancel_handle();
  auto running = std::async(std::launch::async, [&] { return e->transcribe(samples, std::nullopt, std::nullopt); });
  ASSERT_TRUE(testkit::eventually([] { return stub_engine::run_in_progress(); }));
  cancel();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "transcription failed: operation aborted: run: aborted by callback (status 13)");

  e->reset_cancel();
  stub_engine::script().run_waits_for_abort = false;
  EXPECT_TRUE(e->transcribe(samples, std::nullopt, std::nullopt));
  e.reset();
  cancel();  // the engine is gone; the handle is still safe to call
}

TEST_F(AsrEngineTest, LoadFailuresAreSentences) {
  const auto missing = dir / "nope.gguf";
  auto r = load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to load model " + missing.string() + ": model file not found: load " +
                           missing.string() + ": file not found (status 3)");

  stub_engine::script().session_status = TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  auto s = load(model_path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "failed to create session: not implemented by this model: session init: not implemented (status 2)");
}

TEST_F(AsrEngineTest, ALoadIsLoggedWithArchAndBackend) {
  base::logging::ScopedCapture capture;
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_TRUE(capture.contains("loaded ASR model " + model_path().string() + " (arch 'parakeet', bound backend 'CPU')"));
}

TEST_F(AsrEngineTest, CapabilitiesAndLanguageSupportComeFromTheModel) {
  auto& s = stub_engine::script();
  s.arch = "whisper";
  s.languages = {"en", "fr", "de"};
  s.detects = true;
  s.max_timestamp_kind = 2;
  s.max_audio_ms = 30000;
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->language_support(), (languages::LanguageSupport{{"en", "fr", "de"}, true}));
  EXPECT_EQ(capabilities(*e).report(),
            "arch: whisper\nbackend: CPU\nnative_sample_rate: 16000\nlanguages: en,fr,de\nmax_timestamp_kind: "
            "segment\nmax_audio_ms: 30000\nsupports_language_detect: true\nsupports_streaming: false");
}

TEST_F(AsrEngineTest, AModelWithoutLanguagesIsLanguageAgnostic) {
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->language_support(), (languages::LanguageSupport{{}, false}));
  const auto report = capabilities(*e).report();
  EXPECT_NE(report.find("\nlanguages: (not named in the model file)\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nmax_timestamp_kind: word\n"), std::string::npos) << report;
}

TEST(TimedKindCode, MapsEngineCodes) {
  const TimedKind expected[] = {TimedKind::None, TimedKind::None, TimedKind::Segment, TimedKind::Word,
                                TimedKind::Token};
  for (std::uint8_t code = 0; code < 5; ++code) EXPECT_EQ(timed_kind_for_code(code), expected[code]);
}

}  // namespace
}  // namespace transcription::asr_engine
