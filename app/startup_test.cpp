#include "app/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app_state.h"
#include "app/main_loop_rig.h"
#include "app/wiring/pill_wiring.h"
#include "audio/sysaudio.h"
#include "base/logging.h"
#include "platform/fake_output_control.h"
#include "platform/fake_pill_surface.h"
#include "storage/db.h"
#include "tests/testkit/testkit.h"
#include "transcription/fake_transcriber.h"
#include "transcription/transcription.h"
#include "ui/float_pill.h"

namespace {

using namespace std::chrono_literals;

TEST(Startup, RefusesAContextGeneratedForAnotherBundle) {
  ui::AppContext ours = ui::generate_context();
  EXPECT_EQ(app::identity_refusal(ours), std::nullopt);
  ui::AppContext other = ours;
  other.bundle_id = "com.orvant.tamrel-zuzez.test";
  EXPECT_EQ(app::identity_refusal(other),
            "Murmel refused to start: this binary was compiled for the production channel (bundle id "
            "com.orvant.tamrel-zuzez, data dir TamrelZuzez) but its bundle id is com.orvant.tamrel-zuzez.test. The "
            "build identity (base/build_identity.h) and the generated context disagree; rebuild both from one "
            "source tree (scripts/run.sh builds and starts the program).");
}

TEST(Startup, ProcessArgumentsStartWithTheProgram) {
  auto args = app::process_args();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("murmel_app_tests"), std::string::npos);
}

// An application state on `db` with a scripted transcription service.
std::shared_ptr<app::AppState> exit_state(std::shared_ptr<storage::db::Database> db) {
  auto service = std::make_shared<transcription::TranscriptionManager>(
      transcription::TranscriptionManager::with_loader(transcription::FakeScript::make()->loader(), 900s, 60s, 120s));
  return std::make_shared<app::AppState>(app::AppStateInit{base::AppSettings{}, std::move(db), service});
}

// The quit sequence on a real store whose lock another task holds: the checkpoint is
// abandoned at its deadline and the report still names every step.
TEST(ExitSteps, ABlockingCheckpointIsAbandonedAndEveryStepReported) {
  testkit::TempDir dir;
  auto db = storage::db::Database::open(dir / "tamrel_zuzez.db");
  ASSERT_TRUE(db) << db.error();
  auto state = exit_state(*db);

  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    (void)(*db)->with_conn([&](storage::db::Connection&) -> std::expected<int, std::string> {
      holding = true;
      while (!release) std::this_thread::sleep_for(5ms);
      return 0;
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);

  base::logging::ScopedCapture logs;
  const auto start = std::chrono::steady_clock::now();
  app::run_exit_steps(state);
  const auto took = std::chrono::steady_clock::now() - start;
  release = true;
  holder.join();

  EXPECT_TRUE(logs.contains("exit: db_checkpoint missed its 300ms deadline — skipped"));
  std::string report;
  for (const auto& r : logs.records())
    if (r.message.starts_with("exit teardown ")) report = r.message;
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      report,
      "exit teardown [0-9]+ms: pill_order_out=[0-9]+ms meeting_stop=[0-9]+ms asr_drain=[0-9]+ms "
      "await_take=[0-9]+ms restore_output=[0-9]+ms db_checkpoint=[0-9]+ms\\(timeout\\)"))
      << report;
  // Abandoned no earlier than its deadline; a busy machine may wake the waiter later.
  const auto checkpoint = report.rfind("db_checkpoint=");
  ASSERT_NE(checkpoint, std::string::npos);
  EXPECT_GE(std::stoi(report.substr(checkpoint + std::string("db_checkpoint=").size())), 300) << report;
  EXPECT_LT(took, 3s);  // nothing else ran: well inside the quit budget
  // The abandoned checkpoint finishes once the store is free, and lets go of the state.
  EXPECT_TRUE(testkit::eventually([&] { return state.use_count() == 1; }));
}

// Quitting during a muted dictation: the exit step unmutes the device that was muted.
TEST(ExitSteps, QuittingMidTakeRestoresTheMutedOutput) {
  testkit::TempDir dir;
  auto db = storage::db::Database::open(dir / "tamrel_zuzez.db");
  ASSERT_TRUE(db) << db.error();
  auto state = exit_state(*db);
  auto output = std::make_shared<platform::sysout::FakeOutputControl>();
  output->add_sink(2, {false, 0.7f});
  audio::sysaudio::set_output_control(output);
  auto saved = audio::sysaudio::imp::mute_and_save();
  ASSERT_TRUE(saved);
  state->take_audio.replace(std::make_shared<audio::sysaudio::SavedOutput>(*saved));
  ASSERT_EQ(output->sink(2).muted, true);

  base::logging::ScopedCapture logs;
  app::run_exit_steps(state);
  EXPECT_EQ(output->sink(2).muted, false);
  EXPECT_TRUE(logs.contains("system output restored after dictation"));
  EXPECT_FALSE(state->take_audio.get());
  audio::sysaudio::set_output_control(nullptr);
}

// Quitting while the pill shows: the first exit step takes it off the screen before the
// slower steps run. The tray is made and kept as start-up does; only its window is a
// stand-in for the GTK one.
TEST(ExitSteps, TheFirstStepHidesThePill) {
  testkit::TempDir dir;
  auto db = storage::db::Database::open(dir / "tamrel_zuzez.db");
  ASSERT_TRUE(db) << db.error();
  auto state = exit_state(*db);
  app::fixtures::MainLoop loop;
  auto tray = app::pill_wiring::make_desktop_tray(state, loop.shell, nullptr);
  auto surface = std::make_shared<platform::fakes::FakePillSurface>();
  tray->pill.surface = surface;
  ASSERT_TRUE(app::pill_wiring::TRAY.set(tray));
  ASSERT_TRUE(ui::float_pill::show_float(tray->pill));
  ASSERT_TRUE(surface->visible);

  base::logging::ScopedCapture logs;
  app::run_exit_steps(state);
  EXPECT_FALSE(surface->visible);
  EXPECT_FALSE(ui::float_pill::PILL_SHOWN.load());
  EXPECT_TRUE(logs.contains("pill_order_out="));
}

}  // namespace
