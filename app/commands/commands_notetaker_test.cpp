#include "app/commands/commands_notetaker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/commands/page_call_testutil.h"
#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "models/catalog.h"
#include "platform/fake_calendar_store.h"
#include "storage/meeting_setup.h"
#include "storage/meetings_store.h"
#include "tests/testkit/testkit.h"

namespace app::commands {
namespace {

using nlohmann::json;

class NoStopCapture final : public meetings::meeting_control::ActiveCapture {
 public:
  double seconds() const override { return 1; }
  meetings::meeting_control::NoticeSource system_audio_probe() const override { return nullptr; }
  void bind_row(std::string_view) override {}
  std::expected<meetings::meeting_control::CaptureOutcome, std::string> stop() override {
    return meetings::meeting_control::CaptureOutcome{};
  }
};

// Starts a capture, or refuses while `refuse` is set.
class SwitchEngine final : public meetings::meeting_control::CaptureEngine {
 public:
  std::atomic<bool> refuse{false};
  std::expected<std::unique_ptr<meetings::meeting_control::ActiveCapture>, std::string> start(
      const std::filesystem::path&, storage::meetings::MeetingKind) override {
    if (refuse) return std::unexpected(std::string("No microphone is connected."));
    return std::make_unique<NoStopCapture>();
  }
};

class Quiet final : public meetings::meeting_energy::EnergyProbe {
 public:
  meetings::meeting_energy::ThermalState thermal() override { return meetings::meeting_energy::ThermalState::unknown; }
  meetings::meeting_energy::BatteryReading battery() override { return {}; }
  bool pill_visible() override { return false; }
};

class NotetakerCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::db::Database::open(dir / "store.db");
    ASSERT_TRUE(opened) << opened.error();
    state = std::make_shared<app::AppState>(app::AppStateInit{{}, *opened, nullptr});
    slot.set(engine);
    state->meeting_controller.set(std::make_shared<meetings::meeting_control::MeetingController>(
        state->db, [](const meetings::meeting_control::MeetingStatus&) {},
        meetings::meeting_control::ControllerOptions{std::make_shared<Quiet>(), std::chrono::hours(1), &slot, {}}));
    NotetakerContext c;
    c.meeting = {state, dir / "meetings", std::make_shared<MeetingDesktop>()};
    c.calendar = calendar;
    c.system_audio_gate = [this] { return gate; };
    c.system_audio_probe = [this] {
      ++probes;
      return storage::meetings::SetupVerdict::granted;
    };
    c.named = [](std::string_view t) { return std::string(t); };
    c.offers.emit = [this](std::string_view name, const json& payload) {
      std::lock_guard lk(mu);
      sent.emplace_back(std::string(name), payload);
      return true;
    };
    c.offers.release_pill = [this] { ++releases; };
    c.store = &store;
    c.wake_detector = [this] { ++wakes; };
    dispatcher::Handlers handlers;
    add_notetaker_handlers(handlers, std::move(c));
    page.emplace(loop.shell, rt, std::move(handlers));
  }
  dispatcher::Reply call(std::string command, json args = json::object()) {
    return fixtures::call_page(*page, std::move(command), std::move(args));
  }
  std::vector<std::string> sent_names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : sent) out.push_back(n);
    return out;
  }

  testkit::TempDir dir;
  // The controller in `state` reads the slot to its end, when it stops a meeting still
  // running: the slot is declared first so that it goes last.
  meetings::meeting_control::EngineSlot slot;
  std::shared_ptr<SwitchEngine> engine = std::make_shared<SwitchEngine>();
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<platform::FakeCalendar> calendar = std::make_shared<platform::FakeCalendar>();
  permissions::os_version_gate::SystemAudioGate gate{true};
  meetings::meeting_detect::OfferStore store;
  std::mutex mu;
  std::vector<std::pair<std::string, json>> sent;
  std::atomic<int> probes{0}, releases{0}, wakes{0};
  fixtures::MainLoop loop;
  runtime::Runtime rt{{1, 1}};
  std::optional<dispatcher::Dispatcher> page;
};

TEST_F(NotetakerCommandsTest, ConsentKeepsTheFirstAcknowledgement) {
  auto fresh = call("meeting_consent");
  ASSERT_TRUE(fresh.ok);
  EXPECT_EQ(fresh.value.dump(), R"({"acknowledgedAt":null,"blocksRecording":false,"shouldShow":true})");
  auto first = call("acknowledge_meeting_consent");
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["shouldShow"], false);
  ASSERT_TRUE(first.value["acknowledgedAt"].is_string());
  // A later acknowledgement finds an older time already stored and keeps it.
  ASSERT_TRUE(state->db->with_conn([](storage::db::Connection& c) {
    return c.execute("UPDATE settings_kv SET value = '2020-01-02T03:04:05Z' WHERE key = ?1",
                     storage::db::kConsentAckKey);
  }));
  auto second = call("acknowledge_meeting_consent");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.value["acknowledgedAt"], "2020-01-02T03:04:05Z");
  EXPECT_EQ(call("meeting_consent").value["acknowledgedAt"], "2020-01-02T03:04:05Z");
}

TEST_F(NotetakerCommandsTest, DetectionSwitches) {
  auto view = call("meeting_detect_settings");
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(view.value, json({{"offerDetected", true}, {"useCalendar", false}, {"calendarAccess", "not_determined"}}));

  auto off = call("set_meeting_detect_settings", {{"offerDetected", false}});
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(off.value["offerDetected"], false);
  EXPECT_EQ(state->db->setting_get(meetings::meeting_detect::kOfferKey), "0");
  EXPECT_FALSE(state->db->setting_get(meetings::meeting_detect::kUseCalendarKey))
      << "the calendar switch is left alone";
  EXPECT_GE(wakes.load(), 1);

  // Turning the calendar on never asks: without full access it fails and stays off,
  // while a change of the offer switch in the same call stays stored.
  auto refused = call("set_meeting_detect_settings", {{"offerDetected", true}, {"useCalendar", true}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, json(kCalendarFirst));
  EXPECT_EQ(state->db->setting_get(meetings::meeting_detect::kOfferKey), "1");
  EXPECT_FALSE(state->db->setting_get(meetings::meeting_detect::kUseCalendarKey));
  EXPECT_EQ(calendar->prompts, 0);

  calendar->status = platform::kCalFullAccess;
  auto on = call("set_meeting_detect_settings", {{"useCalendar", true}});
  ASSERT_TRUE(on.ok) << on.value;
  EXPECT_EQ(on.value, json({{"offerDetected", true}, {"useCalendar", true}, {"calendarAccess", "full_access"}}));
  ASSERT_TRUE(call("set_meeting_detect_settings", {{"useCalendar", false}}).ok);
  EXPECT_EQ(state->db->setting_get(meetings::meeting_detect::kUseCalendarKey), "0");
}

TEST_F(NotetakerCommandsTest, ConnectCalendar) {
  // No calendar registry on the desktop: missing, no prompt.
  calendar->status = std::nullopt;
  auto missing = call("connect_calendar");
  ASSERT_TRUE(missing.ok) << missing.value;
  EXPECT_EQ(missing.value.dump(),
            json({{"status", "unavailable"}, {"calendars", 0}, {"connected", false},
                  {"message", "Murmel reads the desktop's calendars through Evolution Data Server, which does not "
                              "answer on this desktop."}})
                .dump());
  EXPECT_EQ(calendar->prompts, 0);

  // Undecided without a usage declaration: unavailable, and never asked.
  calendar->status = platform::kCalNotDetermined;
  EXPECT_EQ(call("connect_calendar").value["status"], "unavailable");
  // Only the older declaration while the full-access request exists: undecided, not asked.
  calendar->declared = {"NSCalendarsUsageDescription"};
  EXPECT_EQ(call("connect_calendar").value["status"], "not_determined");
  EXPECT_EQ(calendar->prompts, 0);

  // Asked, granted, no calendars yet.
  calendar->declared.insert("NSCalendarsFullAccessUsageDescription");
  auto none = call("connect_calendar");
  EXPECT_EQ(calendar->prompts, 1);
  EXPECT_EQ(calendar->prompted_full, true);
  EXPECT_EQ(none.value["connected"], false);
  EXPECT_EQ(none.value["message"], "Calendar access is on, but this computer has no calendars yet. Add an account in your "
                                   "desktop's Online Accounts settings.");
  EXPECT_FALSE(storage::db::notetaker_setup(*state->db).calendar);

  calendar->calendars = 3;
  auto three = call("connect_calendar");
  ASSERT_TRUE(three.ok);
  EXPECT_EQ(three.value, json::parse(R"({"status": "full_access", "calendars": 3, "connected": true, "message": null})"));
  EXPECT_TRUE(storage::db::notetaker_setup(*state->db).calendar);
  const auto stored = state->db->setting_get(storage::db::kNotetakerSetupKey);
  // Ticked once: a second connection leaves the stored checklist as it was.
  ASSERT_TRUE(state->db->with_conn([](storage::db::Connection& c) {
    return c.execute("UPDATE settings_kv SET value = ?1 WHERE key = ?2",
                     R"({"tour":false,"calendar":true,"import":false,"dismissed":false} )",
                     storage::db::kNotetakerSetupKey);
  }));
  ASSERT_TRUE(call("connect_calendar").ok);
  EXPECT_EQ(state->db->setting_get(storage::db::kNotetakerSetupKey),
            R"({"tour":false,"calendar":true,"import":false,"dismissed":false} )");
  EXPECT_EQ(calendar->prompts, 1);
  (void)stored;

  // Refused: advice, not an error.
  calendar->status = platform::kCalDenied;
  auto denied = call("connect_calendar");
  ASSERT_TRUE(denied.ok);
  EXPECT_EQ(denied.value["status"], "denied");
  EXPECT_EQ(denied.value["calendars"], 0);
  EXPECT_TRUE(denied.value["message"].get<std::string>().starts_with("Murmel can't read your calendars."));
  calendar->status = 7;
  EXPECT_EQ(call("connect_calendar").value["status"], "restricted");
}

TEST_F(NotetakerCommandsTest, OfferAnswers) {
  auto bad = call("meeting_offer_respond", {{"key", "app:x:1"}, {"choice", "Record"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, json("unknown offer choice: Record"));
  EXPECT_TRUE(call("pending_meeting_offer").value.is_null());

  meetings::meeting_detect::Desktop quiet;
  const meetings::meeting_detect::MeetingOffer offer{"app:us.zoom.xos:50", "Zoom call — record it?",
                                                     meetings::meeting_detect::OfferSource::App};
  ASSERT_TRUE(store.raise(*state->db, quiet, offer));
  EXPECT_EQ(call("pending_meeting_offer").value,
            json({{"key", "app:us.zoom.xos:50"}, {"title", "Zoom call — record it?"}, {"source", "app"}}));

  // A start that fails leaves the offer up and its key free.
  engine->refuse = true;
  auto failed = call("meeting_offer_respond", {{"key", offer.key}, {"choice", "record"}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, json("No microphone is connected."));
  EXPECT_EQ(store.pending(), offer);
  EXPECT_TRUE(store.declined().empty());

  engine->refuse = false;
  auto started = call("meeting_offer_respond", {{"key", offer.key}, {"choice", "record"}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value["recording"], true);
  const auto id = started.value["id"].get<std::string>();
  auto row = storage::db::get_meeting(*state->db, id).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Zoom call — record it?");
  EXPECT_EQ(row->kind(), storage::meetings::MeetingKind::virtual_);
  EXPECT_FALSE(store.pending());
  EXPECT_TRUE(store.declined().contains(offer.key));
  EXPECT_EQ(sent_names(), std::vector<std::string>{"meeting_offer_clear"});
  EXPECT_EQ(releases.load(), 1);

  // Snooze of a stale key: declined, cleared, nothing started.
  auto snoozed = call("meeting_offer_respond", {{"key", "cal:e:1"}, {"choice", "snooze"}});
  ASSERT_TRUE(snoozed.ok);
  EXPECT_TRUE(snoozed.value.is_null());
  EXPECT_TRUE(store.declined().contains("cal:e:1"));
  EXPECT_EQ(sent_names().size(), 2u);
}

TEST_F(NotetakerCommandsTest, ChecklistAndSystemAudioSetUp) {
  EXPECT_EQ(call("notetaker_setup_state").value,
            json({{"tour", false}, {"calendar", false}, {"import", false}, {"dismissed", false}}));
  auto saved = call("save_notetaker_setup", {{"setup", {{"tour", true}, {"dismissed", true}}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, json({{"tour", true}, {"calendar", false}, {"import", false}, {"dismissed", true}}));
  auto wrong = call("save_notetaker_setup", {{"setup", {{"tour", "yes"}}}});
  EXPECT_FALSE(wrong.ok);

  EXPECT_EQ(call("system_audio_setup").value["verdict"], "not_run");
  auto run = call("run_system_audio_setup");
  ASSERT_TRUE(run.ok) << run.value;
  EXPECT_EQ(run.value["verdict"], "granted");
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(call("system_audio_setup").value, run.value);

  // Reopening the card un-dismisses it and tells the pages.
  std::vector<std::pair<std::string, json>> events;
  int presented = 0;
  reopen_notetaker_setup(*state->db, {[&] { ++presented; },
                                      [&](std::string_view n, const json& p) { events.emplace_back(std::string(n), p); }});
  EXPECT_EQ(presented, 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"navigate", "meetings"}));
  EXPECT_EQ(events[1].first, "notetaker-setup");
  EXPECT_EQ(events[1].second["dismissed"], false);
  EXPECT_EQ(events[1].second["tour"], true);
  EXPECT_FALSE(storage::db::notetaker_setup(*state->db).dismissed);
}

TEST(NotetakerStatus, ModelLanguageAndTheSystemAudioGate) {
  const permissions::os_version_gate::SystemAudioGate open{true}, shut{false};
  const std::string model = models::recommended_model().id;
  auto ready = notetaker_status(model, "en", open);
  EXPECT_EQ(ready.dump(),
            R"({"available":true,"message":null,"systemAudioAvailable":true,"systemAudioMessage":null})");

  // No way to read what the speakers play: microphone-only meetings still run.
  auto blocked = notetaker_status(model, "en", shut);
  EXPECT_EQ(blocked["available"], true);
  EXPECT_EQ(blocked["systemAudioAvailable"], false);
  EXPECT_EQ(blocked["systemAudioMessage"],
            "System audio capture requires a sound server whose output monitor Murmel can read (PulseAudio, or PipeWire's PulseAudio server). "
            "Meeting notes still record your microphone.");

  auto none = notetaker_status(std::nullopt, "en", open);
  EXPECT_EQ(none["available"], false);
  EXPECT_EQ(none["message"], "Meeting notes need a speech model. Download one in Settings › Model to record a meeting.");
  EXPECT_EQ(none["systemAudioMessage"], none["message"]);
  auto german = notetaker_status(model, "de", open);
  EXPECT_EQ(german["available"], false);
  EXPECT_TRUE(german["message"].get<std::string>().find("'Language I speak' is set to de") != std::string::npos);
}

}  // namespace
}  // namespace app::commands
