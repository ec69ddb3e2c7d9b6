#include "transcription/transcription.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "transcription/transcription_rig.h"

namespace transcription::testing {
namespace {

using Clock = std::chrono::steady_clock;

TranscriptionManager::Operation<std::string> say(std::string text = "x") {
  return [text](Transcriber&) -> TranscriptionManager::Result<std::string> { return text; };
}

TEST_F(ManagerTest, EmptySlotWithNothingLoadingFailsAtOnce) {
  const auto start = Clock::now();
  EXPECT_EQ(m().leased_on<std::string>(std::nullopt, false, say()).error(), kNoModelLoaded);
  EXPECT_EQ(m().transcribe_interactive_on(std::nullopt, {0.1f}, {}, {}).error(), kNoModelLoaded);
  EXPECT_EQ(m().transcribe_timed_inner(std::nullopt, {0.1f}, {}, {}).error(), kNoModelLoaded);
  // The engine wait is 10 s; failing at once means well under it.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(script->calls(), 0u);
}

TEST_F(ManagerTest, LoadMakesTheModelResidentOnceAndReportsFailures) {
  base::logging::ScopedCapture log;
  load_a();
  EXPECT_TRUE(log.contains("ASR model 'a' loaded and warm"));
  load_a();  // already resident: no second load, no second line
  EXPECT_EQ(script->loads_started(), 1u);
  EXPECT_EQ(log.count("loaded and warm"), 1);
  auto st = m().status();
  EXPECT_TRUE(st.loaded);
  EXPECT_EQ(st.model_id, "a");

  const auto missing = dir / "nope.gguf";
  EXPECT_EQ(m().load("c", missing).error(),
            "model 'c' is not downloaded (" + missing.string() + " missing)");

  script->fail_next_load("failed to load model: bad header");
  EXPECT_EQ(m().load("b", model_b()).error(), "failed to load model: bad header");
  script->throw_next_load("out of cheese");
  EXPECT_EQ(m().load("b", model_b()).error(), "ASR model load panicked: out of cheese");
  // A failed load leaves the previous engine resident.
  EXPECT_EQ(m().status().model_id, "a");
  EXPECT_FALSE(m().status().loading);
}

TEST_F(ManagerTest, DictationReloadsTheModelItNeeds) {
  base::logging::ScopedCapture log;
  load_a();
  script->push(FakeReply::ok("hello from b"));
  EXPECT_EQ(m().transcribe_interactive_on(ref_b(), {0.1f}, "en", {}).value(), "hello from b");
  EXPECT_TRUE(log.contains("dictation needs 'b' but another model is resident — reloading it (attempt 1)"));
  EXPECT_EQ(m().status().model_id, "b");

  // A load failure during the reload is the result.
  script->fail_next_load("disk on fire");
  EXPECT_EQ(m().transcribe_interactive_on(ref_a(), {0.1f}, "en", {}).error(), "disk on fire");
  // Without a model reference a different resident model serves as is.
  EXPECT_TRUE(m().transcribe_interactive_on(std::nullopt, {0.1f}, {}, {}).has_value());
}

TEST_F(ManagerTest, TimedOutDecodeIsCancelledAndItsEngineLost) {
  make_manager({.decode_timeout = 1s});
  load_a();
  script->push(FakeReply::hang());
  base::logging::ScopedCapture log;
  auto r = m().transcribe_interactive_on(std::nullopt, {0.1f}, {}, {});
  EXPECT_EQ(r.error(), "transcription timed out after 1s");
  // The abandoned decode was told to stop, ended, and its engine went with it.
  EXPECT_GE(script->cancels(), 1);
  EXPECT_TRUE(script->wait_for_alive(0));
  EXPECT_FALSE(m().is_loaded());
  EXPECT_EQ(m().transcribe_interactive_on(std::nullopt, {0.1f}, {}, {}).error(), kNoModelLoaded);
  // A dictation that names its model simply reloads it.
  EXPECT_EQ(m().transcribe_interactive_on(ref_a(), {0.1f}, {}, {}).value(), "fake transcript");
}

// An engine that offers no cancel handle; everything else is the scripted fake's.
class NoCancelHandle final : public Transcriber {
 public:
  explicit NoCancelHandle(std::unique_ptr<Transcriber> inner) : inner_(std::move(inner)) {}
  std::expected<std::string, std::string> transcribe(std::span<const float> s,
                                                     const std::optional<std::string>& l,
                                                     const std::optional<std::string>& p) override {
    return inner_->transcribe(s, l, p);
  }
  std::expected<asr_engine::TimedTranscript, std::string> transcribe_timed(
      std::span<const float> s, const std::optional<std::string>& l, const std::optional<std::string>& p) override {
    return inner_->transcribe_timed(s, l, p);
  }
  CancelHandle cancel_handle() override { return {}; }
  void reset_cancel() override { inner_->reset_cancel(); }
  std::optional<languages::LanguageSupport> language_support() override { return inner_->language_support(); }
  std::optional<std::string> last_detected_language() override {
    return inner_->last_detected_language();
  }

 private:
  std::unique_ptr<Transcriber> inner_;
};

TEST_F(ManagerTest, TimeOutOfAnEngineWithoutCancelHandleIsStillAnError) {
  manager.emplace(TranscriptionManager::with_loader(
      [inner = script->loader()](const std::filesystem::path& p)
          -> std::expected<std::unique_ptr<Transcriber>, std::string> {
        auto engine = inner(p);
        if (!engine) return std::unexpected(engine.error());
        return std::make_unique<NoCancelHandle>(std::move(*engine));
      },
      1h, 1h, 1s));
  load_a();
  script->push(FakeReply::hang());
  EXPECT_EQ(m().transcribe_interactive_on(std::nullopt, {0.1f}, {}, {}).error(),
            "transcription timed out after 1s");
  EXPECT_FALSE(m().is_loaded());
}

TEST_F(ManagerTest, PanickingEngineIsDroppedAndReloadedByTheNextDictation) {
  load_a();
  script->push(FakeReply::throws("index out of range"));
  EXPECT_EQ(m().transcribe_interactive_on(ref_a(), {0.1f}, {}, {}).error(),
            "ASR engine panicked: index out of range");
  EXPECT_FALSE(m().is_loaded());
  EXPECT_TRUE(script->wait_for_alive(0));
  EXPECT_EQ(m().transcribe_interactive_on(ref_a(), {0.1f}, {}, {}).value(), "fake transcript");
  EXPECT_EQ(script->loads_started(), 2u);
}

TEST_F(ManagerTest, DrainGivesUpOnADecodeThatIgnoresCancel) {
  load_a();
  script->push(FakeReply::hang(/*ignores_cancel=*/true));
  auto dictation = dictate_async(std::nullopt);
  ASSERT_TRUE(script->wait_for_calls(1));

  base::logging::ScopedCapture log;
  EXPECT_EQ(static_cast<int>(m().drain_and_unload(900ms)), 2);
  EXPECT_TRUE(log.contains("exit: cancelling the in-flight transcription"));
  EXPECT_TRUE(log.contains("exit: an ASR engine is still in flight after 900ms — quitting anyway"));

  // When the late decode finally ends, its engine is not kept.
  script->release_hangs();
  EXPECT_EQ(dictation.get().value(), "released");
  EXPECT_TRUE(log.contains("dropping ASR engine 'a' — the app is exiting"));
  EXPECT_FALSE(m().is_loaded());
  EXPECT_EQ(m().load("a", model_a()).error(), kAppExiting);
}

TEST_F(ManagerTest, DrainOutcomes) {
  // Nothing in flight.
  load_a();
  EXPECT_EQ(m().drain_and_unload(900ms), DrainResult::NothingInFlight);
  EXPECT_FALSE(m().is_loaded());

  // A meeting chunk that honours cancel ends within the budget with the exit text.
  make_manager({});
  load_a();
  script->push(FakeReply::hang());
  auto chunk = chunk_async("a");
  ASSERT_TRUE(script->wait_for_calls(1));
  EXPECT_EQ(m().drain_and_unload(5s), DrainResult::Drained);
  EXPECT_EQ(chunk.get().error(), kAbandoned);
}

TEST_F(ManagerTest, DictationPreemptsAMeetingChunk) {
  load_a();
  script->push(FakeReply::hang());
  auto chunk = chunk_async("a");
  ASSERT_TRUE(script->wait_for_calls(1));
  EXPECT_TRUE(m().status().transcribing);

  base::logging::ScopedCapture log;
  script->push(FakeReply::ok("dictated"));
  EXPECT_EQ(m().transcribe_interactive_on(ref_a(), {0.1f}, "en", {}).value(), "dictated");
  EXPECT_EQ(chunk.get().error(), kPreempted);
  EXPECT_TRUE(log.contains("a dictation is waiting — cancelling the in-flight meeting chunk decode"));
  EXPECT_FALSE(m().dictation_pending());
}

TEST_F(ManagerTest, PreemptionLeavesADictationDecodeAlone) {
  load_a();
  script->push(FakeReply::hang());
  auto dictation = dictate_async(std::nullopt);
  ASSERT_TRUE(script->wait_for_calls(1));
  m().preempt_in_flight();
  EXPECT_EQ(script->cancels(), 0);
  script->release_hangs();
  EXPECT_EQ(dictation.get().value(), "released");
}

TEST_F(ManagerTest, TimedPassWhileADictationIsPendingIsPreemptedAtOnce) {
  // A dictation for model b is pending: it handed a back and waits for b to load.
  load_a();
  script->hold_loads();
  auto dictation = dictate_async(ref_b());
  ASSERT_TRUE(script->wait_for_loads_started(2));
  EXPECT_TRUE(m().dictation_pending());

  // The meeting chunk still finds a resident and takes it at once, but starts cancelled.
  EXPECT_EQ(m().transcribe_timed_inner("a", {0.1f}, "en", {}).error(), kPreempted);

  script->release_loads();
  EXPECT_EQ(dictation.get().value(), "fake transcript");
  EXPECT_EQ(m().status().model_id, "b");
}

TEST_F(ManagerTest, UserCancel) {
  load_a();
  // Nothing in flight: false, but the flag is set for a windowed take to see.
  EXPECT_FALSE(m().cancel_in_flight_for_user());

  script->push(FakeReply::hang());
  auto dictation = dictate_async(std::nullopt);
  ASSERT_TRUE(script->wait_for_calls(1));
  base::logging::ScopedCapture log;
  EXPECT_TRUE(m().cancel_in_flight_for_user());
  EXPECT_FALSE(m().cancel_in_flight_for_user());  // already cancelled
  EXPECT_EQ(dictation.get().error(), kUserCancelled);
  EXPECT_TRUE(log.contains("the user cancelled the take — cancelling its in-flight decode"));
  // The engine survives a cancel and serves the next decode.
  EXPECT_EQ(m().status().model_id, "a");
}

TEST_F(ManagerTest, LeaseWaitsForALentEngineOnlyAsLongAsAllowed) {
  make_manager({.engine_wait = 100ms});
  load_a();
  script->push(FakeReply::hang());
  auto dictation = dictate_async(std::nullopt);
  ASSERT_TRUE(script->wait_for_calls(1));
  const auto start = Clock::now();
  EXPECT_EQ(m().leased_on<std::string>(std::nullopt, false, say()).error(), kNoModelLoaded);
  EXPECT_GE(Clock::now() - start, 100ms);
  script->release_hangs();
  EXPECT_TRUE(dictation.get().has_value());
}

TEST_F(ManagerTest, LeaseWaitsForALoadInProgress) {
  script->hold_loads();
  auto loading = std::async(std::launch::async, [&] { return m().load("a", model_a()); });
  ASSERT_TRUE(script->wait_for_loads_started(1));
  EXPECT_TRUE(m().status().loading);
  auto lease = std::async(std::launch::async,
                          [&] { return m().leased_on<std::string>(std::nullopt, false, say("ok")); });
  // Give the lease time to start waiting for the engine before the load ends.
  std::this_thread::sleep_for(100ms);
  base::logging::ScopedCapture log;
  script->release_loads();
  EXPECT_TRUE(loading.get().has_value());
  EXPECT_EQ(lease.get().value(), "ok");
  // The lease took the engine that load made, so it comes back as the resident one, not
  // as a stale engine, and the next lease needs no reload.
  EXPECT_FALSE(log.contains("dropping stale ASR engine"));
  EXPECT_TRUE(m().is_loaded());
  EXPECT_EQ(m().status().model_id, "a");
  EXPECT_EQ(m().transcribe_interactive_on(ref_a(), {0.1f}, {}, {}).value(), "fake transcript");
  EXPECT_EQ(script->loads_started(), 1u);
}

TEST_F(ManagerTest, EngineLentDuringAModelChangeIsDroppedOnReturn) {
  load_a();
  script->push(FakeReply::hang());
  auto dictation = dictate_async(std::nullopt);
  ASSERT_TRUE(script->wait_for_calls(1));
  auto st = m().status();
  EXPECT_TRUE(st.loaded);
  EXPECT_TRUE(st.transcribing);
  EXPECT_FALSE(st.model_id.has_value());

  // A second engine is loaded while the first is lent out.
  ASSERT_TRUE(m().load("b", model_b()).has_value());
  EXPECT_EQ(script->alive(), 2);
  base::logging::ScopedCapture log;
  script->release_hangs();
  EXPECT_TRUE(dictation.get().has_value());
  EXPECT_TRUE(log.contains("dropping stale ASR engine 'a' (model changed during transcription)"));
  EXPECT_EQ(m().status().model_id, "b");
  EXPECT_TRUE(script->wait_for_alive(1));
}

TEST_F(ManagerTest, UnloadWhileLentDropsTheEngineOnReturn) {
  load_a();
  script->push(FakeReply::hang());
  auto dictation = dictate_async(std::nullopt);
  ASSERT_TRUE(script->wait_for_calls(1));
  const auto before = m().generation();
  m().unload();  // nothing resident, yet the generation moves
  EXPECT_NE(m().generation(), before);
  script->release_hangs();
  EXPECT_TRUE(dictation.get().has_value());
  EXPECT_FALSE(m().is_loaded());
}

TEST_F(ManagerTest, IdleEngineIsUnloadedButABusyOneIsNot) {
  make_manager({.idle_unload_after = 50ms, .watch_period = 1h});
  load_a();
  script->push(FakeReply::hang());
  auto dictation = dictate_async(std::nullopt);
  ASSERT_TRUE(script->wait_for_calls(1));
  std::this_thread::sleep_for(100ms);
  m().unload_if_idle();  // lent out: never idle
  script->release_hangs();
  ASSERT_TRUE(dictation.get().has_value());
  EXPECT_TRUE(m().is_loaded());

  // The watcher unloads an engine left alone long enough.
  make_manager({.idle_unload_after = 50ms, .watch_period = 10ms});
  base::logging::ScopedCapture log;
  load_a();
  const auto deadline = Clock::now() + 10s;
  while (m().is_loaded() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(m().is_loaded());
  EXPECT_TRUE(log.contains("unloading ASR model after "));
  EXPECT_TRUE(log.contains("ASR model 'a' unloaded"));
}

TEST_F(ManagerTest, StatusJsonAndEngineDemand) {
  load_a();
  m().set_live_recording(true);
  EXPECT_TRUE(m().dictation_pending());
  EXPECT_TRUE(m().live_recording());
  m().set_live_recording(false);
  EXPECT_FALSE(m().dictation_pending());

  const auto json = m().status([] { return nlohmann::json{{"state", "idle"}, {"reason", nullptr}}; })
                        .to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"loaded", "loading", "transcribing", "modelId",
                                            "idleSeconds", "idleUnloadSeconds", "polishSidecar"}));
  EXPECT_EQ(json["modelId"], "a");
  EXPECT_EQ(json["idleUnloadSeconds"], 3600);
  EXPECT_EQ(json["polishSidecar"]["state"], "idle");
  EXPECT_TRUE(m().status().to_json()["polishSidecar"].is_null());
}

TEST_F(ManagerTest, EngineQueriesLeaseAndReload) {
  script->set_language_support(languages::LanguageSupport{{"en", "de"}, true});
  script->set_detected_language("de");
  EXPECT_EQ(m().language_support_on("a", model_a()).value(), (languages::LanguageSupport{{"en", "de"}, true}));
  EXPECT_EQ(m().last_detected_language_on("a", model_a()).value(), "de");
  EXPECT_EQ(script->loads_started(), 1u);
}

TEST(DefaultManager, AnswersLoadsWithAClearError) {
  testkit::TempDir dir;
  testkit::write_text(dir / "m.gguf", "x");
  auto m = TranscriptionManager::make_default();
  auto r = m.load("m", dir / "m.gguf");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("failed to load model"), std::string::npos);
  EXPECT_EQ(m.status().idle_unload_seconds, 900u);
}

}  // namespace
}  // namespace transcription::testing
