#include "meetings/meeting_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "base/logging.h"
#include "storage/meetings_store.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace meetings::meeting_control {
namespace {

using storage::meetings::MeetingKind;
using storage::meetings::MeetingState;

// What a scripted capture answers at stop.
struct Script {
  std::optional<std::string> start_error;
  std::expected<CaptureOutcome, std::string> outcome = CaptureOutcome{};
  std::optional<std::string> notice;
  std::vector<std::string> bound;
  int stops = 0;
  std::function<void()> while_stopping;  // runs inside the capture's stop
  MeetingKind started_kind = MeetingKind::virtual_;
};

class ScriptedCapture final : public ActiveCapture {
 public:
  explicit ScriptedCapture(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  double seconds() const override { return 1; }
  NoticeSource system_audio_probe() const override {
    return std::make_shared<std::function<std::optional<std::string>()>>([s = s_] { return s->notice; });
  }
  void bind_row(std::string_view id) override { s_->bound.emplace_back(id); }
  std::expected<CaptureOutcome, std::string> stop() override {
    ++s_->stops;
    if (s_->while_stopping) s_->while_stopping();
    return s_->outcome;
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedEngine final : public CaptureEngine {
 public:
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::expected<std::unique_ptr<ActiveCapture>, std::string> start(const std::filesystem::path&,
                                                                   MeetingKind kind) override {
    if (script->start_error) return std::unexpected(*script->start_error);
    script->started_kind = kind;
    return std::make_unique<ScriptedCapture>(script);
  }
};

class ScriptedProbe final : public meeting_energy::EnergyProbe {
 public:
  std::atomic<meeting_energy::ThermalState> thermal_state{meeting_energy::ThermalState::nominal};
  meeting_energy::ThermalState thermal() override { return thermal_state; }
  meeting_energy::BatteryReading battery() override { return {std::nullopt, 80, false, true}; }
  bool pill_visible() override { return true; }
};

struct Rig {
  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> database = storage::db::testing::open_ok(dir / "murmel.db");
  EngineSlot slot;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  std::mutex mu;
  std::vector<MeetingStatus> published;
  std::vector<std::string> queued;
  std::optional<MeetingController> controller;

  explicit Rig(bool installed = true, std::chrono::milliseconds tick = std::chrono::hours(1)) {
    if (installed) slot.set(engine);
    controller.emplace(
        database,
        [this](const MeetingStatus& s) {
          std::lock_guard lock(mu);
          published.push_back(s);
        },
        ControllerOptions{probe, tick, &slot, [this](const std::string& id) { queued.push_back(id); }});
  }
  std::filesystem::path folder() const { return dir / "meetings"; }
  std::string start(std::optional<std::string> title = std::nullopt, MeetingKind kind = MeetingKind::virtual_) {
    auto id = controller->start_with_kind(folder(), title, kind);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }
  storage::meetings::Meeting row(const std::string& id) {
    return storage::db::get_meeting(*database, id).value().value();
  }
  MeetingStatus last() {
    std::lock_guard lock(mu);
    return published.back();
  }
};

CaptureOutcome clean(double seconds = 12.0) {
  CaptureOutcome o;
  o.mic_wav = "/m/x.t0.wav";
  o.sys_wav = "/m/x.t1.wav";
  o.seconds = seconds;
  return o;
}

TEST(MeetingControl, ElapsedLabelsAndTheDefaultTitle) {
  const std::pair<double, const char*> labels[] = {{3725.9, "01:02:05"},
                                                   {-1, "00:00:00"},
                                                   {std::numeric_limits<double>::quiet_NaN(), "00:00:00"},
                                                   {std::numeric_limits<double>::infinity(), "00:00:00"},
                                                   {360000, "100:00:00"}};
  for (auto [s, label] : labels) EXPECT_EQ(elapsed_label(s), label) << s;
  storage::db::testing::ScopedTz tz("UTC0");
  EXPECT_EQ(default_title(std::chrono::system_clock::time_point(std::chrono::seconds(15 * 3600 + 7 * 60))),
            "Meeting 3:07 PM");
  EXPECT_EQ(default_title(std::chrono::system_clock::time_point(std::chrono::seconds(9 * 3600 + 5 * 60))),
            "Meeting 9:05 AM");
}

TEST(MeetingControl, IdleStatusTellsWhetherTheEngineIsInstalled) {
  Rig bare(false);
  EXPECT_EQ(bare.controller->status().to_json().dump(),
            R"({"recording":false,"id":null,"title":null,"elapsedSeconds":0,"elapsedLabel":"00:00:00",)"
            R"("captureAvailable":false,"unavailableReason":"Meeting recording needs the capture engine — it is not )"
            R"(installed in this build.","systemAudio":null})");
  EXPECT_EQ(bare.controller->start_with_kind(bare.folder(), std::nullopt, MeetingKind::unknown).error(), kNoEngine);
  Rig rig;
  EXPECT_TRUE(rig.controller->status().capture_available);
  EXPECT_EQ(rig.controller->status().unavailable_reason, std::nullopt);
}

TEST(MeetingControl, StartRecordsTheRowAndRefusesASecondStart) {
  Rig rig;
  rig.engine->script->notice = "mic only";
  const auto id = rig.start("  Budget review  ", MeetingKind::in_person);
  EXPECT_EQ(rig.engine->script->started_kind, MeetingKind::in_person);
  EXPECT_EQ(rig.engine->script->bound, std::vector<std::string>{id});
  auto m = rig.row(id);
  EXPECT_EQ(m.title, "Budget review");
  EXPECT_EQ(m.source, "manual");
  EXPECT_EQ(m.kind(), MeetingKind::in_person);
  EXPECT_EQ(m.state, "recording");
  EXPECT_NE(m.diagnostics.value_or("").find(R"("thermalAtStart":"nominal")"), std::string::npos);
  EXPECT_NE(m.diagnostics.value_or("").find(R"("pillVisible":true)"), std::string::npos);
  auto st = rig.last();
  EXPECT_TRUE(st.recording);
  EXPECT_EQ(st.id, id);
  EXPECT_EQ(st.system_audio, "mic only");

  EXPECT_EQ(rig.controller->start_with_kind(rig.folder(), "again", MeetingKind::unknown).error(), kAlreadyRecording);
  EXPECT_EQ(rig.controller->status().id, id);
  ASSERT_TRUE(rig.controller->stop_inner("user stopped"));

  // A blank title gets the time of day.
  const auto id2 = rig.start("   ");
  EXPECT_TRUE(rig.row(id2).title.starts_with("Meeting ")) << rig.row(id2).title;
}

TEST(MeetingControl, StopOutcomesDecideStateMessageLengthAndQueue) {
  struct Case {
    const char* what;
    std::expected<CaptureOutcome, std::string> outcome;
    std::optional<std::string> notice;
    MeetingState state;
    std::optional<std::string> message;
    bool queued;
    bool uses_outcome_length;
  };
  CaptureOutcome early = clean();
  early.ended_early = true;
  early.message = "the recording ended early — part of this meeting is missing";
  CaptureOutcome sys_only;
  sys_only.sys_wav = "/m/x.t1.wav";
  sys_only.seconds = 5;
  CaptureOutcome nothing;
  nothing.message = "no audio reached disk for this meeting";
  nothing.ended_early = true;
  const Case cases[] = {
      {"clean two tracks", clean(), std::nullopt, MeetingState::transcribing, std::nullopt, true, true},
      {"ended early", early, std::nullopt, MeetingState::partial, early.message, true, true},
      {"system audio only", sys_only, std::nullopt, MeetingState::partial, std::nullopt, true, true},
      {"no audio is not queued", nothing, std::nullopt, MeetingState::partial, nothing.message, false, false},
      {"capture error", std::unexpected(std::string("device gone")), std::nullopt, MeetingState::partial,
       "device gone", false, false},
      {"sleep stop of a clean recording", clean(), std::string(kSleepNotice), MeetingState::partial,
       std::string(kSleepNotice), true, true},
      {"sleep stop with a capture message", early, std::string(kSleepNotice), MeetingState::partial,
       std::string(kSleepNotice) + " " + *early.message, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.engine->script->outcome = c.outcome;
    const auto id = rig.start("t");
    auto stopped = rig.controller->stop_inner("user stopped", c.notice);
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(stopped->state, c.state);
    EXPECT_EQ(stopped->message, c.message);
    auto m = rig.row(id);
    EXPECT_EQ(m.state, storage::meetings::state_text(c.state));
    EXPECT_EQ(m.error, c.message);
    if (c.uses_outcome_length) EXPECT_EQ(m.duration_seconds, c.outcome->seconds);
    else EXPECT_LT(m.duration_seconds, 5.0);  // the wall clock of a test
    EXPECT_EQ(rig.queued.size(), c.queued ? 1u : 0u);
    EXPECT_FALSE(rig.last().recording);
    EXPECT_NE(m.diagnostics.value_or("").find(R"("stopReason":"user stopped")"), std::string::npos);
  }
  Rig idle;
  EXPECT_EQ(idle.controller->stop_inner("user stopped").error(), kNotRecording);
}

// A stop whose database write fails still tells the pages the meeting is over.
TEST(MeetingControl, AFailedStopWriteStillPublishesIdle) {
  Rig rig;
  rig.engine->script->outcome = clean();
  const auto id = rig.start("t");
  ASSERT_TRUE(rig.database->with_conn([](storage::db::Connection& c) {
    return c.execute("CREATE TRIGGER refuse_stop BEFORE UPDATE OF state ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }));
  auto stopped = rig.controller->stop_inner("user stopped");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().find("disk full"), std::string::npos) << stopped.error();
  EXPECT_FALSE(rig.last().recording);
  EXPECT_FALSE(rig.controller->is_recording());
  EXPECT_TRUE(rig.queued.empty());
  EXPECT_EQ(rig.row(id).state, "recording");  // put right at the next launch
}

// While a stop writes the tracks the meeting no longer records, but its files are not
// settled yet: an erase must still keep off them.
TEST(MeetingControl, AMeetingBeingStoppedStillHoldsItsFiles) {
  Rig rig;
  rig.engine->script->outcome = clean();
  EXPECT_FALSE(rig.controller->holds_live_files());
  rig.start("t");
  EXPECT_TRUE(rig.controller->holds_live_files());
  std::optional<std::pair<bool, bool>> seen;  // recording, holding files
  rig.engine->script->while_stopping = [&] {
    seen.emplace(rig.controller->is_recording(), rig.controller->holds_live_files());
  };
  ASSERT_TRUE(rig.controller->stop_inner("user stopped").has_value());
  EXPECT_EQ(seen, std::make_pair(false, true));
  EXPECT_FALSE(rig.controller->holds_live_files());

  // A stop whose row cannot be written lets go all the same.
  rig.start("u");
  ASSERT_TRUE(rig.database->with_conn([](storage::db::Connection& c) {
    return c.execute("CREATE TRIGGER refuse_stop BEFORE UPDATE OF state ON meetings BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }));
  EXPECT_FALSE(rig.controller->stop_inner("user stopped").has_value());
  EXPECT_FALSE(rig.controller->holds_live_files());
}

TEST(MeetingControl, SleepStopsOnceAndTheFirstWakeAnswersWoke) {
  Rig rig;
  rig.engine->script->outcome = clean();
  SleepPolicy policy = 0;
  EXPECT_EQ(rig.controller->on_sleep_wake(policy, SleepEvent::DidWake).kind, SleepOutcome::Kind::Nothing);
  const auto id = rig.start("t");
  EXPECT_EQ(rig.controller->on_sleep_wake(policy, SleepEvent::WillSleep).kind, SleepOutcome::Kind::Stopped);
  EXPECT_EQ(policy, 2);
  EXPECT_EQ(rig.row(id).state, "partial");
  EXPECT_EQ(rig.row(id).error, std::string(kSleepNotice));
  EXPECT_EQ(rig.controller->on_sleep_wake(policy, SleepEvent::DidWake).kind, SleepOutcome::Kind::Woke);
  EXPECT_EQ(policy, 3);
  EXPECT_EQ(rig.controller->on_sleep_wake(policy, SleepEvent::DidWake).kind, SleepOutcome::Kind::Nothing);

  // The Mac woke before the stop: the wake stops it.
  rig.start("t2");
  EXPECT_EQ(rig.controller->on_sleep_wake(policy, SleepEvent::DidWake).kind, SleepOutcome::Kind::Stopped);
  EXPECT_EQ(policy, 3);
}

TEST(MeetingControl, TickerPublishesEverySecondAndRecordsThermalChanges) {
  Rig rig(true, std::chrono::milliseconds(10));
  base::logging::ScopedCapture log;
  const auto id = rig.start("t");
  rig.probe->thermal_state = meeting_energy::ThermalState::serious;
  ASSERT_TRUE(testkit::eventually([&] { return log.contains("thermal → serious"); }, 30));
  ASSERT_TRUE(log.contains("meeting " + id + ": thermal → serious at "));
  // The start's snapshot, then one per tick.
  EXPECT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(rig.mu);
    return rig.published.size() >= 3;
  }));
  EXPECT_TRUE(rig.last().recording);
  ASSERT_TRUE(rig.controller->toggle_with_kind(rig.folder(), std::nullopt, MeetingKind::unknown));
  const auto d = rig.row(id).diagnostics.value_or("");
  EXPECT_NE(d.find(R"("from":"nominal","to":"serious")"), std::string::npos) << d;
  EXPECT_NE(d.find(R"("thermalAtEnd":"serious")"), std::string::npos) << d;
  EXPECT_FALSE(rig.controller->is_recording());
}

TEST(MeetingControl, ARowThatCannotBeMadeStopsTheCaptureAgain) {
  Rig rig;
  ASSERT_TRUE(rig.database->with_conn([](storage::db::Connection& c) {
    return c.execute("CREATE TRIGGER refuse_new BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'no rows'); END");
  }));
  auto r = rig.controller->start_with_kind(rig.folder(), "t", MeetingKind::unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("no rows"), std::string::npos);
  EXPECT_EQ(rig.engine->script->stops, 1);
  EXPECT_FALSE(rig.controller->is_recording());
  rig.engine->script->start_error = "the microphone is busy";
  EXPECT_EQ(rig.controller->start_with_kind(rig.folder(), "t", MeetingKind::unknown).error(), "the microphone is busy");
}

}  // namespace
}  // namespace meetings::meeting_control
