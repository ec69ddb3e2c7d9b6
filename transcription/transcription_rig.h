#pragma once
// Shared set-up of the transcription tests: model files on disk, a scripted engine and
// a manager with short time-outs. Tear-down releases every hang and waits until no
// engine is left, so no decode worker outlives its test.
#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"
#include "transcription/fake_transcriber.h"
#include "transcription/transcription.h"

namespace transcription::testing {

using namespace std::chrono_literals;

struct RigTimings {
  std::chrono::milliseconds idle_unload_after = std::chrono::hours(1);
  std::chrono::milliseconds watch_period = std::chrono::hours(1);
  std::chrono::milliseconds decode_timeout = 10s;
  std::chrono::milliseconds engine_wait = 10s;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_text(model_a(), "model a");
    testkit::write_text(model_b(), "model b");
    make_manager({});
  }

  void TearDown() override {
    script->release_hangs();
    script->release_loads();
    manager.reset();
    EXPECT_TRUE(script->wait_for_alive(0)) << "an engine outlived its test";
  }

  void make_manager(RigTimings t) {
    manager.emplace(TranscriptionManager::with_loader(script->loader(), t.idle_unload_after,
                                                      t.watch_period, t.decode_timeout,
                                                      t.engine_wait));
  }

  std::filesystem::path model_a() const { return dir / "a.gguf"; }
  std::filesystem::path model_b() const { return dir / "b.gguf"; }
  ModelRef ref_a() const { return {"a", model_a()}; }
  ModelRef ref_b() const { return {"b", model_b()}; }

  TranscriptionManager& m() { return *manager; }
  void load_a() { ASSERT_TRUE(m().load("a", model_a()).has_value()); }

  // A one-pass dictation run on its own thread.
  std::future<TranscriptionManager::Result<std::string>> dictate_async(
      std::optional<ModelRef> model, std::size_t samples = 1600) {
    return std::async(std::launch::async, [this, model, samples] {
      return m().transcribe_interactive_on(model, std::vector<float>(samples, 0.1f), "en",
                                           std::nullopt);
    });
  }
  // A meeting-chunk decode run on its own thread.
  std::future<TranscriptionManager::Result<asr_engine::TimedTranscript>> chunk_async(
      std::optional<std::string> model_id) {
    return std::async(std::launch::async, [this, model_id] {
      return m().transcribe_timed_inner(model_id, std::vector<float>(1600, 0.1f), "en",
                                        std::nullopt);
    });
  }

  testkit::TempDir dir;
  std::shared_ptr<FakeScript> script = FakeScript::make();
  std::optional<TranscriptionManager> manager;
};

}  // namespace transcription::testing
