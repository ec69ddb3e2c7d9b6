// The binding and the adapter against the real speech engine.
#include <gtest/gtest.h>

#include <cmath>

#include "base/logging.h"
#include "engine/families/parakeet/tiny_model_for_tests.h"
#include "engine/families/whisper/whisper_testutil.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "transcription/asr_engine.h"
#include "transcription/larynx/family.h"
#include "transcription/larynx/version.h"
#include "transcription/transcription.h"

namespace transcription::asr_engine {
namespace {

TEST(RealEngine, IsTheVersionTheBindingSpeaks) {
  EXPECT_TRUE(larynx::version::ensure_compatible());
}

TEST(RealEngine, LoadFailuresNameThePathAndTheEnginesStatus) {
  testkit::TempDir dir;
  const auto missing = dir / "nope.gguf";
  const auto garbage = dir / "x.gguf";
  testkit::write_text(garbage, "x");
  const auto foreign = testkit::GgufBuilder().arch("no_such_family").write(dir / "foreign.gguf");
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {missing, "model file not found: load " + missing.string() + ": file not found (status 3)"},
      {garbage, "model load failed: load " + garbage.string() + ": gguf load error (status 4)"},
      {foreign, "model load failed: load " + foreign.string() + ": unsupported architecture (status 5)"},
  };
  for (const auto& c : cases) {
    auto r = load(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to load model " + c.path.string() + ": " + c.error);
  }
}

TEST(RealEngine, EngineLogLinesReachTheApplicationLog) {
  testkit::TempDir dir;
  testkit::write_text(dir / "x.gguf", "x");
  (void)load(dir / "nope.gguf");  // installs the log bridge
  base::logging::ScopedCapture capture;
  ASSERT_FALSE(load(dir / "x.gguf"));
  bool seen = false;
  for (const auto& r : capture.records())
    if (r.target == "larynx::logging" && r.level == base::logging::Level::Error &&
        r.message.find("short read on file magic") != std::string::npos && r.message.back() != '\n')
      seen = true;
  EXPECT_TRUE(seen);
}

TEST(RealEngine, TheServicesDefaultLoaderIsTheBinding) {
  testkit::TempDir dir;
  testkit::write_text(dir / "m.gguf", "x");
  auto m = transcription::TranscriptionManager::make_default();
  auto r = m.load("m", dir / "m.gguf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to load model " + (dir / "m.gguf").string() + ": model load failed: load " +
                           (dir / "m.gguf").string() + ": gguf load error (status 4)");
}

// A tiny parakeet model whose CTC head ignores the audio and always prefers the piece
// "▁b" (id 1) to the blank, so any audio decodes to the one word "b".
std::filesystem::path one_word_parakeet(const std::filesystem::path& path) {
  transcribe::parakeet_test::TinyOptions o;
  o.head = "ctc";
  transcribe::parakeet_test::TinyModel tiny(o);
  const int64_t d = o.d_model, classes = o.ctc_classes;
  tiny.values("head.ctc.weight", {1, d, classes}, std::vector<float>(static_cast<std::size_t>(d * classes), 0.0f));
  std::vector<float> bias(static_cast<std::size_t>(classes), 0.0f);
  bias[1] = 10.0f;
  tiny.values("head.ctc.bias", {classes}, bias);
  return tiny.write(path);
}

TEST(RealEngine, ATinyParakeetModelDecodesThroughTheBinding) {
  testkit::TempDir dir;
  auto engine = load(one_word_parakeet(dir / "parakeet.gguf"));
  ASSERT_TRUE(engine) << engine.error();
  AsrEngine& e = **engine;
  EXPECT_EQ(e.arch(), "parakeet");
  EXPECT_NE(capabilities(e).report().find("arch: parakeet\nbackend: "), std::string::npos);

  std::vector<float> pcm(16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  EXPECT_EQ(e.transcribe(pcm, std::nullopt, "ignored by this family").value(), "b");
  const auto timed = e.transcribe_timed(pcm, std::nullopt, std::nullopt);
  ASSERT_TRUE(timed) << timed.error();
  EXPECT_EQ(timed->text, "b");
  ASSERT_EQ(timed->words.size(), 1u);
  EXPECT_EQ(timed->words[0].text, "b");
  EXPECT_LE(timed->words[0].start_seconds, timed->words[0].end_seconds);

  // A cancelled engine refuses to decode until its flag is reset.
  e.cancel_handle()();
  EXPECT_EQ(e.transcribe(pcm, std::nullopt, std::nullopt).error(),
            "transcription failed: operation aborted: run: aborted by callback (status 13)");
  e.reset_cancel();
  EXPECT_EQ(e.transcribe(pcm, std::nullopt, std::nullopt).value(), "b");
}

TEST(RealEngine, TheBiasReachesAWhisperModelAsItsInitialPrompt) {
  testkit::TempDir dir;
  // A whisper model steered to write "hello world again" whatever the audio.
  transcribe::whisper_test::Tiny tiny;
  tiny.steer = transcribe::whisper_test::hello_world_again();
  auto engine = load(transcribe::whisper_test::write_gguf(tiny, dir / "whisper.gguf"));
  ASSERT_TRUE(engine) << engine.error();
  AsrEngine& e = **engine;
  ASSERT_EQ(e.arch(), "whisper");
  const auto pcm = transcribe::whisper_test::audio(16000);

  const auto timed = e.transcribe_timed(pcm, "en", std::nullopt);
  ASSERT_TRUE(timed) << timed.error();
  EXPECT_EQ(timed->text, "hello world again");
  EXPECT_EQ(timed->kind, TimedKind::Segment);
  EXPECT_EQ(timed->segments, (std::vector<TimedSpan>{{0.0, 1.0, "hello world"}, {1.0, 1.6, "again"}}));

  // The engine reads the prompt: one naming a control token is refused.
  EXPECT_EQ(e.transcribe(pcm, "en", "<|en|> hello").error(),
            "transcription failed: invalid argument: run: invalid argument (status 1)");
  EXPECT_TRUE(e.transcribe(pcm, "en", "hello"));
}

TEST(RealEngine, AnExtensionStartsFromTheWhisperFamilysDefaults) {
  larynx::RunExtension ext;
  ext.whisper.initial_prompt = "GitHub";
  ext.whisper.seed = 9;
  auto raw = larynx::materialize(ext);
  ASSERT_TRUE(raw);
  transcribe_whisper_run_ext defaults;
  transcribe_whisper_run_ext_init(&defaults);
  const auto& r = *raw->record;
  EXPECT_EQ(r.struct_size, 80u);
  EXPECT_EQ(r.kind, TRANSCRIBE_WHISPER_RUN_EXT_KIND);
  EXPECT_STREQ(r.initial_prompt, "GitHub");
  EXPECT_EQ(r.seed, 9u);
  EXPECT_EQ(r.max_prompt_tokens, defaults.max_prompt_tokens);
  EXPECT_EQ(r.temperature_increment, defaults.temperature_increment);
  EXPECT_EQ(r.no_speech_threshold, defaults.no_speech_threshold);
  EXPECT_EQ(r.max_initial_timestamp, defaults.max_initial_timestamp);
}

}  // namespace
}  // namespace transcription::asr_engine
