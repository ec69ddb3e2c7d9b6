#include "dictation/take_controls.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "dictation/take_rig.h"
#include "storage/failed_takes.h"

namespace dictation::take {
namespace {

using namespace std::chrono_literals;
using testing::FakeMic;
using testing::TakeRig;
using testing::tone;
using transcription::FakeReply;

// Names of the events after the first `skip`.
std::vector<std::string> names_after(const TakeRig& rig, std::size_t skip) {
  auto all = rig.event_names();
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())));
  std::erase(all, "audio_level");
  return all;
}

// Starts a take on the scripted microphone and lets it record a little: enough voiced
// sound that a stop keeps the take. The start also warms the engine, which reports the
// status once more when it is loaded; the wait covers that report too, so that a test
// sees only what its own step caused.
void record_a_while(TakeRig& rig) {
  start_recording(rig.app(), rig.state);
  ASSERT_TRUE(rig.state->is_recording.get());
  ASSERT_TRUE(rig.wait_heard(0.6)) << "the take never heard the microphone";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (rig.event_names({"status"}).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(rig.event_names({"status"}).size(), 2u) << "the engine's warm-up never reported";
}

std::vector<storage::db::FailedDictation> failed_rows(TakeRig& rig) {
  return storage::db::list_failed_dictations(*rig.db).value();
}

TEST(TakeControlsTest, CancelWhileRecordingKeepsTheClipAndReportsInOrder) {
  FakeMic mic(tone(16000 * 5));
  TakeRig rig;
  ASSERT_NO_FATAL_FAILURE(record_a_while(rig));
  rig.state->hands_free.set(true);
  rig.state->command_selection.set("selected");
  const auto epoch = rig.state->cancel_epoch.load();
  const auto before = rig.events->events().size();

  EXPECT_TRUE(cancel_take(rig.app(), rig.state));

  EXPECT_EQ(names_after(rig, before),
            (std::vector<std::string>{"recording", "take_cancelled", "take_done", "status"}));
  EXPECT_EQ(rig.events->named("recording").back(), false);
  EXPECT_EQ(rig.events->named("take_done").back(), (nlohmann::json{{"message", "Cancelled"}, {"ok", false}}));
  const auto cancelled = rig.events->named("take_cancelled").at(0);
  EXPECT_EQ(cancelled.at("message"), "Cancelled");

  auto rows = failed_rows(rig);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "cancelled");
  EXPECT_FALSE(rows[0].take_id);
  EXPECT_FALSE(rows[0].partial_text);
  EXPECT_TRUE(std::filesystem::exists(rows[0].wav_path));
  EXPECT_EQ(std::filesystem::path(rows[0].wav_path).parent_path(), rig.env->paths.recovery);
  EXPECT_EQ(cancelled.at("failed").at("id"), rows[0].id);
  EXPECT_EQ(cancelled.at("failed").at("error"), "cancelled");

  EXPECT_FALSE(rig.state->is_recording.get());
  EXPECT_FALSE(rig.state->hands_free.get());
  EXPECT_FALSE(rig.state->command_selection.get());
  EXPECT_FALSE(rig.state->last_error.get());
  EXPECT_TRUE(rig.state->cancel_requested.load());
  EXPECT_EQ(rig.state->cancel_epoch.load(), epoch + 1);
  EXPECT_FALSE(rig.state->active_recording.get());
  // Nothing was decoded: the take is parked, not delivered.
  EXPECT_EQ(rig.script->calls(), 0u);
  EXPECT_TRUE(rig.delivery->delivered().empty());
}

TEST(TakeControlsTest, NothingInFlightChangesNothingButTheEpoch) {
  TakeRig rig;
  base::logging::ScopedCapture logs;
  EXPECT_FALSE(cancel_take(rig.app(), rig.state));
  EXPECT_TRUE(rig.events->events().empty());
  EXPECT_TRUE(logs.contains("cancel requested with no take in flight — ignored"));
  EXPECT_FALSE(rig.state->cancel_requested.load());
  EXPECT_EQ(rig.state->cancel_epoch.load(), 0u);

  cancel_recording(rig.app(), rig.state);
  cancel_recording(rig.app(), rig.state);
  EXPECT_EQ(rig.state->cancel_epoch.load(), 2u);
  EXPECT_TRUE(rig.events->events().empty());
  EXPECT_TRUE(failed_rows(rig).empty());
}

// During a decode the cancel only asks the engine to stop; the worker keeps the clip
// and reports "take_cancelled" and "take_done" itself.
TEST(TakeControlsTest, CancelDuringDecodeIsReportedByTheWorker) {
  TakeRig rig;
  rig.script->push(FakeReply::hang());
  std::thread worker([&] { rig.run_worker_on(rig.recording(tone(16000), 1.0)); });
  ASSERT_TRUE(testkit::eventually([&] { return rig.script->calls() == 1; }));
  const auto before = rig.events->events().size();

  EXPECT_TRUE(cancel_take(rig.app(), rig.state));
  worker.join();
  // Nothing from the cancel itself: once the worker has let go, what followed is its own
  // report alone (the worker may report before the cancel returns).
  EXPECT_EQ(names_after(rig, before), (std::vector<std::string>{"take_stage", "take_cancelled", "take_done", "status"}));

  EXPECT_EQ(rig.events->named("take_done").back(), (nlohmann::json{{"message", "Cancelled"}, {"ok", false}}));
  ASSERT_EQ(rig.events->named("take_cancelled").size(), 1u);
  auto rows = failed_rows(rig);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "cancelled");
  EXPECT_FALSE(rig.state->busy.get());
}

TEST(TakeControlsTest, SleepParksARecordingButLeavesADecodeAlone) {
  {
    FakeMic mic(tone(16000 * 5));
    TakeRig rig;
    ASSERT_NO_FATAL_FAILURE(record_a_while(rig));
    base::logging::ScopedCapture logs;
    on_will_sleep(rig.app(), rig.state);
    EXPECT_TRUE(logs.contains("sleep mid-take — parking the dictation take"));
    EXPECT_FALSE(rig.state->is_recording.get());
    ASSERT_EQ(failed_rows(rig).size(), 1u);
    EXPECT_EQ(failed_rows(rig)[0].error, "cancelled");
    EXPECT_EQ(rig.events->named("take_cancelled").size(), 1u);
  }
  {
    TakeRig rig;
    rig.script->push(FakeReply::ok("decoded through the sleep"));
    rig.state->busy.set(true);
    on_will_sleep(rig.app(), rig.state);
    EXPECT_TRUE(rig.events->events().empty());
    EXPECT_EQ(rig.state->cancel_epoch.load(), 0u);
    rig.run_worker_on(rig.recording(tone(16000), 1.0));
    EXPECT_EQ(rig.delivery->delivered().size(), 1u);
  }
}

TEST(TakeControlsTest, HandsFreeChordDuringADecodeOnlyLogsAndReportsTheStatus) {
  TakeRig rig;
  rig.state->busy.set(true);
  base::logging::ScopedCapture logs;
  toggle_hands_free(rig.app(), rig.state, StopOrigin::Hotkey);
  EXPECT_TRUE(logs.contains("hands-free toggle failed reason=take_did_not_start origin=Hotkey"));
  EXPECT_EQ(rig.event_names(), std::vector<std::string>{"status"});
  EXPECT_FALSE(rig.state->hands_free.get());
  EXPECT_FALSE(rig.state->is_recording.get());
  rig.state->busy.set(false);
}

// The chord latches a take already being recorded (held fn) without a second start;
// pressed again it stops that take through the hotkey's stop, which ends the fn
// machine's hands-free mode.
TEST(TakeControlsTest, HandsFreeChordLatchesTheRunningTakeThenStopsIt) {
  FakeMic mic(tone(16000 * 5));
  TakeRig rig;
  int ended = 0;
  rig.env->hotkeys.end_hands_free = [&ended] { ++ended; };
  rig.script->push(FakeReply::ok("latched words"));
  ASSERT_NO_FATAL_FAILURE(record_a_while(rig));

  toggle_hands_free(rig.app(), rig.state, StopOrigin::Hotkey);
  EXPECT_TRUE(rig.state->hands_free.get());
  EXPECT_TRUE(rig.state->hands_free_by_chord.get());
  EXPECT_EQ(rig.events->named("recording"), std::vector<nlohmann::json>{true});
  // The level meter reports on its own while the take records, so the last event the
  // latch caused is looked for without it.
  EXPECT_EQ(names_after(rig, 0).back(), "status");

  // A plain stop (a key release) does not end a latched take.
  stop_and_transcribe(rig.app(), rig.state);
  EXPECT_TRUE(rig.state->is_recording.get());

  base::logging::ScopedCapture logs;
  toggle_hands_free(rig.app(), rig.state, StopOrigin::MenuBar);
  EXPECT_TRUE(logs.contains("take stop via the tray menu"));
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_FALSE(rig.state->hands_free.get());
  EXPECT_EQ(rig.delivery->delivered().size(), 1u);
}

TEST(TakeControlsTest, DictateButtonStartsAndStopsEvenALatchedTake) {
  FakeMic mic(tone(16000 * 5));
  TakeRig rig;
  rig.script->push(FakeReply::ok("button words"));
  manual_toggle(rig.app(), rig.state);
  ASSERT_TRUE(rig.state->is_recording.get());
  rig.state->hands_free.set(true);
  ASSERT_TRUE(rig.wait_heard(0.6)) << "the take never heard the microphone";

  base::logging::ScopedCapture logs;
  manual_toggle(rig.app(), rig.state);
  EXPECT_TRUE(logs.contains("take stop via the pill / on-screen stop"));
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_FALSE(rig.state->is_recording.get());
  EXPECT_FALSE(rig.state->hands_free.get());
  EXPECT_EQ(rig.delivery->delivered().size(), 1u);
}

}  // namespace
}  // namespace dictation::take
