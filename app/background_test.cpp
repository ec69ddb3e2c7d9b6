#include "app/background.h"

#include <gtest/gtest.h>

#include "audio/vad.h"
#include "base/logging.h"
#include "tests/testkit/testkit.h"
#include "transcription/fake_transcriber.h"
#include "transcription/transcription.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// An accepted update renames the new program over the running one; the restart that
// follows must start the new program, not the deleted old one that /proc/self/exe
// still names.
TEST(Relaunch, AfterAnInstalledUpdateStartsTheNewProgram) {
  testkit::TempDir dir;
  const fs::path installed = dir / "app";
  fs::create_directories(installed);
  fs::copy_file(RELAUNCH_FIXTURE, installed / "murmel");
  const fs::path src = dir / "pkg";
  fs::create_directories(src);
  testkit::write_text(src / "murmel", "#!/bin/sh\necho \"new program $*\"\n");
  fs::permissions(src / "murmel", fs::perms::owner_all);
  auto packed = testkit::run_process({"/bin/tar", "-czf", (dir / "pkg.tar.gz").string(), "-C", src.string(), "murmel"});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;

  auto run = testkit::run_process({(installed / "murmel").string(), (dir / "pkg.tar.gz").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "new program " + (dir / "pkg.tar.gz").string() + "\n") << run.err;
}

transcription::TranscriptionManager manager_for(const std::shared_ptr<transcription::FakeScript>& script) {
  return transcription::TranscriptionManager::with_loader(script->loader(), 900s, 60s, 120s);
}

TEST(EnginePreload, LoadsOnlyWhenAskedAndAModelIsReady) {
  auto script = transcription::FakeScript::make();
  auto service = manager_for(script);
  base::logging::ScopedCapture logs;
  testkit::TempDir dir;
  testkit::write_text(dir / "a.gguf", "weights");
  const app::ReadyModel ready{"model-a", dir / "a.gguf"};

  EXPECT_FALSE(app::preload_engine_at_startup(service, false, ready));
  EXPECT_TRUE(logs.contains("startup: ASR engine load deferred to the first dictation (MV80 lazy default)"));
  EXPECT_FALSE(service.is_loaded());

  EXPECT_FALSE(app::preload_engine_at_startup(service, true, std::nullopt));
  EXPECT_TRUE(logs.contains("startup: no downloaded ASR model — engine preload skipped"));

  script->fail_next_load("model file is damaged");
  EXPECT_FALSE(app::preload_engine_at_startup(service, true, ready));
  EXPECT_TRUE(logs.contains("startup: ASR engine preload failed ("));
  EXPECT_TRUE(logs.contains("model file is damaged"));
  EXPECT_FALSE(service.is_loaded());

  EXPECT_TRUE(app::preload_engine_at_startup(service, true, ready));
  EXPECT_TRUE(logs.contains("startup: ASR engine preloaded (model-a)"));
  EXPECT_TRUE(service.is_loaded());
}

TEST(EnginePreload, AModelMissingFromTheCatalogIsNotReady) {
  EXPECT_EQ(app::native_model_ready("no/such-model"), std::nullopt);
}

TEST(WarmVad, AnEmptySlotAnswersThatTheDetectorIsNotLoaded) {
  auto script = transcription::FakeScript::make();
  auto service = std::make_shared<transcription::TranscriptionManager>(manager_for(script));
  app::AppState state(app::AppStateInit{base::AppSettings{}, nullptr, service});
  auto hook = app::warm_vad_hook(state);
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error(), "the Silero VAD is not loaded");

  base::logging::ScopedCapture logs;
  auto shared = std::make_shared<app::AppState>(app::AppStateInit{base::AppSettings{}, nullptr, service});
  app::warm_up_voice_activity(shared, "/nonexistent", [](const std::filesystem::path&) { return std::nullopt; });
  EXPECT_TRUE(logs.contains("startup: no silero VAD model — energy VAD only"));
  EXPECT_FALSE(app::warm_vad_hook(*shared));
}

TEST(WarmVad, TheWarmUpLoadsTheModelIntoTheState) {
  auto script = transcription::FakeScript::make();
  auto service = std::make_shared<transcription::TranscriptionManager>(manager_for(script));
  auto state = std::make_shared<app::AppState>(app::AppStateInit{base::AppSettings{}, nullptr, service});
  base::logging::ScopedCapture logs;
  testkit::TempDir dir;
  testkit::write_text(dir / "broken.onnx", "not a model");
  app::warm_up_voice_activity(state, dir.path(), [&](const std::filesystem::path&) {
    return std::optional<std::filesystem::path>(dir / "broken.onnx");
  });
  EXPECT_TRUE(logs.contains("startup: silero VAD load failed, energy VAD only: load silero vad: "));
  EXPECT_FALSE(app::warm_vad_hook(*state));

  const std::filesystem::path model = std::filesystem::path(MURMEL_SOURCE_DIR) / "third_party/onnxruntime/silero_vad_v4.onnx";
  app::warm_up_voice_activity(state, dir.path(), [&](const std::filesystem::path& root) {
    EXPECT_EQ(root, dir.path());
    return std::optional<std::filesystem::path>(model);
  });
  EXPECT_TRUE(logs.contains("startup: warm silero VAD loaded from " + model.string()));
  auto warm = app::warm_vad_hook(*state);
  ASSERT_TRUE(warm);
  std::vector<float> silence(16000, 0.0f);
  auto spans = (*warm)->voiced_spans(silence);
  ASSERT_TRUE(spans) << spans.error();
  EXPECT_TRUE(spans->empty());
}

}  // namespace
