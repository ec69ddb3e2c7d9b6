#include "app/commands/commands_meetings.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/commands/page_call_testutil.h"
#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "base/logging.h"
#include "storage/meetings_store.h"
#include "tests/testkit/testkit.h"

namespace app::commands {
namespace {

using meetings::meeting_control::ActiveCapture;
using meetings::meeting_control::CaptureOutcome;
using nlohmann::json;
using storage::meetings::MeetingKind;

class OneSecondCapture final : public ActiveCapture {
 public:
  double seconds() const override { return 1; }
  meetings::meeting_control::NoticeSource system_audio_probe() const override { return nullptr; }
  void bind_row(std::string_view) override {}
  std::expected<CaptureOutcome, std::string> stop() override {
    CaptureOutcome o;
    o.mic_wav = "/m/t0.wav";
    o.seconds = 1;
    return o;
  }
};

class CountingEngine final : public meetings::meeting_control::CaptureEngine {
 public:
  std::atomic<int> starts{0};
  std::expected<std::unique_ptr<ActiveCapture>, std::string> start(const std::filesystem::path&, MeetingKind) override {
    ++starts;
    return std::make_unique<OneSecondCapture>();
  }
};

class NoProbe final : public meetings::meeting_energy::EnergyProbe {
 public:
  meetings::meeting_energy::ThermalState thermal() override { return meetings::meeting_energy::ThermalState::unknown; }
  meetings::meeting_energy::BatteryReading battery() override { return {}; }
  bool pill_visible() override { return false; }
};

// Records what reached the desktop.
struct Desk {
  std::mutex mu;
  std::vector<json> events;
  std::vector<bool> pill_flags;
  std::vector<bool> relabels;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<bool> settles;
  int shows = 0, withdrawals = 0, previews = 0;
  bool hidden_by_user = false;

  std::shared_ptr<MeetingDesktop> make() {
    auto d = std::make_shared<MeetingDesktop>();
    d->emit = [this](std::string_view name, const json& p) {
      std::lock_guard lock(mu);
      if (name == "meeting") events.push_back(p);
    };
    d->set_pill_meeting_flag = [this](bool r) {
      std::lock_guard lock(mu);
      pill_flags.push_back(r);
    };
    d->post_main = [](std::function<void()> job) { job(); };
    d->relabel_tray = [this](bool r) {
      std::lock_guard lock(mu);
      relabels.push_back(r);
    };
    d->notify = [this](std::string t, std::string b) {
      std::lock_guard lock(mu);
      notes.emplace_back(std::move(t), std::move(b));
    };
    d->idle_pill_on = [] { return true; };
    d->pill_hidden_by_user = [this] { return hidden_by_user; };
    d->show_pill_for_recording = [this] { ++shows; };
    d->pill_after_recording = [this](bool keep) { settles.push_back(keep); };
    d->withdraw_offer = [this] { ++withdrawals; };
    d->start_live_preview = [this] { ++previews; };
    d->meeting_chord_label = [] { return std::string("Ctrl+Super+M"); };
    return d;
  }
};

class MeetingCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    meeting_status_sink::TRAY_SHOWS_RECORDING = false;
    auto opened = storage::db::Database::open(dir / "store.db");
    ASSERT_TRUE(opened) << opened.error();
    state = std::make_shared<app::AppState>(app::AppStateInit{{}, *opened, nullptr});
    context = {state, dir / "meetings", desk.make()};
    dispatcher::Handlers handlers;
    add_meeting_handlers(handlers, context);
    page.emplace(loop.shell, rt, std::move(handlers));
  }
  // What the set-up does once the desktop exists.
  void set_up_controller() {
    slot.set(engine);
    state->meeting_controller.set(std::make_shared<meetings::meeting_control::MeetingController>(
        state->db, meeting_status_sink(context.desktop),
        meetings::meeting_control::ControllerOptions{std::make_shared<NoProbe>(), std::chrono::hours(1), &slot, {}}));
  }
  dispatcher::Reply call(std::string command, json args = json::object()) {
    return fixtures::call_page(*page, std::move(command), std::move(args));
  }
  std::shared_ptr<meetings::meeting_control::MeetingController> controller() {
    return *state->meeting_controller.get();
  }

  testkit::TempDir dir;
  Desk desk;
  // The controller in `state` reads the slot to its end, when it stops a meeting still
  // running: the slot is declared before the state so that it goes after it.
  meetings::meeting_control::EngineSlot slot;
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
  std::shared_ptr<app::AppState> state;
  MeetingContext context;
  fixtures::MainLoop loop;
  runtime::Runtime rt{{1, 1}};
  std::optional<dispatcher::Dispatcher> page;
};

TEST_F(MeetingCommandsTest, BeforeTheSetUpTheCommandsSayItIsStillStarting) {
  auto status = call("meeting_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["recording"], false);
  EXPECT_EQ(status.value["captureAvailable"], false);
  EXPECT_EQ(status.value["unavailableReason"],
            "Meeting recording needs the capture engine — it is not installed in this build.");
  for (const char* command : {"start_meeting", "stop_meeting", "toggle_meeting_recording"}) {
    auto r = call(command);
    EXPECT_FALSE(r.ok) << command;
    // A sentence for the person, which the page shows as written.
    EXPECT_EQ(r.value, (json{{"code", "refused"}, {"message", "Murmel is still starting up"}})) << command;
  }
  EXPECT_TRUE(desk.events.empty());
}

TEST_F(MeetingCommandsTest, StartMeetingStartsOnceAndTellsTheDesktop) {
  set_up_controller();
  auto r = call("start_meeting", {{"title", "Weekly"}, {"kind", "In person"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["recording"], true);
  const auto id = r.value["id"].get<std::string>();
  EXPECT_EQ(storage::db::get_meeting(*state->db, id).value()->kind(), MeetingKind::unknown);  // not "in_person"
  EXPECT_EQ(desk.previews, 1);
  EXPECT_EQ(desk.withdrawals, 1);
  EXPECT_EQ(desk.shows, 1);
  EXPECT_TRUE(desk.notes.empty());  // only the tray and the chord announce a start

  auto again = call("start_meeting", {{"kind", "virtual"}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["id"], id);
  EXPECT_EQ(engine->starts, 1);

  auto stopped = call("stop_meeting");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value["recording"], false);
  EXPECT_EQ(desk.settles, std::vector<bool>{true});
  auto idle = call("stop_meeting");
  ASSERT_TRUE(idle.ok) << idle.value;
  EXPECT_EQ(idle.value["recording"], false);

  // Every snapshot became an event and the pill's flag; the tray changed only twice.
  ASSERT_GE(desk.events.size(), 2u);
  EXPECT_EQ(desk.events.front()["recording"], true);
  EXPECT_EQ(desk.events.back()["recording"], false);
  EXPECT_EQ(desk.pill_flags.size(), desk.events.size());
  EXPECT_EQ(desk.relabels, (std::vector<bool>{true, false}));
}

TEST_F(MeetingCommandsTest, TheTrayKindPickerTogglesOffThreadAndAnnouncesTheStart) {
  set_up_controller();
  toggle_meeting_off_thread(context, "the tray kind picker", MeetingKind::in_person).join();
  ASSERT_TRUE(controller()->is_recording());
  EXPECT_EQ(storage::db::get_meeting(*state->db, *controller()->status().id).value()->kind(), MeetingKind::in_person);
  ASSERT_EQ(desk.notes.size(), 1u);
  EXPECT_EQ(desk.notes[0], (std::pair<std::string, std::string>{"Recording this meeting", "Stop with Ctrl+Super+M or the tray menu."}));
  EXPECT_EQ(desk.previews, 0);  // the toggle path starts no live preview

  // Stopped by the chord while the user hid the pill: it stays hidden.
  desk.hidden_by_user = true;
  toggle_meeting_off_thread(context, "Ctrl+Super+M", MeetingKind::unknown).join();
  EXPECT_FALSE(controller()->is_recording());
  EXPECT_TRUE(desk.settles.empty());
}

TEST_F(MeetingCommandsTest, AnOffThreadToggleThatFailsIsLoggedAndPosted) {
  base::logging::ScopedCapture log;
  toggle_meeting_off_thread(context, "the tray item", MeetingKind::unknown).join();
  EXPECT_TRUE(log.contains("meeting toggle from the tray item: Murmel is still starting up"));
  ASSERT_EQ(desk.notes.size(), 1u);
  EXPECT_EQ(desk.notes[0], (std::pair<std::string, std::string>{"Murmel", "Murmel is still starting up"}));
}

TEST_F(MeetingCommandsTest, KindChoicesAndSleep) {
  auto r = call("meeting_kind_choices");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), json::parse(R"([{"kind":"in_person","label":"In person","menuId":"meeting_start_in_person"},)"
                                        R"({"kind":"virtual","label":"Virtual","menuId":"meeting_start_virtual"},)"
                                        R"({"kind":"unknown","label":"Not sure","menuId":"meeting_start_unknown"}])")
                                .dump());
  for (auto [text, kind] : {std::pair<const char*, MeetingKind>{"in_person", MeetingKind::in_person},
                            {"virtual", MeetingKind::virtual_}, {"Virtual", MeetingKind::unknown}})
    EXPECT_EQ(kind_argument(std::string(text)), kind) << text;

  set_up_controller();
  install_meeting_context(context);
  ASSERT_TRUE(call("start_meeting").ok);
  base::logging::ScopedCapture log;
  using meetings::meeting_control::SleepEvent;
  using Kind = meetings::meeting_control::SleepOutcome::Kind;
  EXPECT_EQ(meetings_sleep_wake(SleepEvent::WillSleep).kind, Kind::Stopped);
  EXPECT_TRUE(log.contains("meeting finalized on WillSleep (partial: stopped by sleep)"));
  EXPECT_EQ(desk.settles, std::vector<bool>{true});
  EXPECT_EQ(meetings_sleep_wake(SleepEvent::DidWake).kind, Kind::Woke);
  EXPECT_TRUE(log.contains("woke after a sleep-paused meeting — resume is a new segment"));
  EXPECT_EQ(meetings_sleep_wake(SleepEvent::DidWake).kind, Kind::Nothing);
}

}  // namespace
}  // namespace app::commands
