// Calendar access and calendar offers over the desktop's own calendars: a registry and a
// calendar factory of the test's own on a private session bus, as the program reads them.
#include "meetings/calendar_access.h"

#include <gtest/gtest.h>

#include <ctime>

#include <fmt/format.h>

#include "meetings/meeting_detect.h"
#include "storage/meeting_setup.h"
#include "storage/store_testutil.h"
#include "tests/testkit/eds_session.h"

namespace meetings::calendar {
namespace {

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The store file, the desktop's calendar store over the session's bus, and a detector
// pass with a clock the test moves.
struct Rig {
  explicit Rig(const testkit::EdsSession& eds) : bus("DBUS_SESSION_BUS_ADDRESS", eds.address().c_str()) {}

  // The desktop's settings client would hold on to the first session bus it met, and with
  // it GLib's shared connection, so a later test's bus would never be reached.
  testkit::ScopedEnv settings{"GSETTINGS_BACKEND", "memory"};
  testkit::ScopedEnv bus;
  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> database = storage::db::testing::open_ok(dir / "murmel.db");
  std::shared_ptr<platform::CalendarStore> store = platform::make_system_calendar();
  meeting_detect::OfferStore offers;
  std::vector<std::string> sent;
  std::int64_t clock = now_seconds();

  void pass() {
    meeting_detect::DetectEnv env;
    env.db = database;
    env.calendar = store;
    env.store = &offers;
    env.now_seconds = [this] { return clock; };
    env.desktop.emit = [this](std::string_view name, const nlohmann::json&) {
      sent.emplace_back(name);
      return true;
    };
    meeting_detect::DetectMemory memory;
    meeting_detect::evaluate(env, memory);
  }
  std::string settings_access() { return meeting_detect::settings_view(*database, *store).calendar_access; }
  // The set-up card's step, as the page receives it.
  std::string connect() {
    auto access = connect_calendar(*store, *database, nullptr);
    return access ? access->to_json().dump() : "error: " + access.error();
  }
  void use_calendar(bool on) { ASSERT_TRUE(database->setting_set(meeting_detect::kUseCalendarKey, on ? "1" : "0")); }
};

TEST(DesktopCalendarAccess, LinkedEventFiveMinutesAheadIsOfferedOnceItIsTwoMinutesAway) {
  testkit::TempDir home;
  testkit::EdsSession eds(home.path());
  const std::int64_t start = now_seconds() + 300;
  eds.add_calendar(
      "murmel-work", "Work", true,
      testkit::vevent("sync@murmel.test", "Weekly sync", start, "URL:https://meet.google.com/abc-defg-hij\r\n"));
  ASSERT_TRUE(eds.start()) << eds.why();
  Rig rig(eds);

  // The set-up card's step: connected, and the checklist's calendar step is ticked.
  EXPECT_EQ(rig.connect(), R"({"status":"full_access","calendars":1,"connected":true,"message":null})");
  EXPECT_TRUE(storage::db::notetaker_setup(*rig.database).calendar);
  EXPECT_EQ(rig.settings_access(), "full_access");
  rig.use_calendar(true);

  // Five minutes ahead is beyond the two minutes an offer comes early.
  rig.pass();
  EXPECT_FALSE(rig.offers.pending());
  rig.clock = start - 120;
  rig.pass();
  const auto offer = rig.offers.pending();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->key, fmt::format("cal:sync@murmel.test:{}", start));
  EXPECT_EQ(offer->title, "Weekly sync");
  EXPECT_EQ(offer->source, meeting_detect::OfferSource::Calendar);
  EXPECT_EQ(rig.sent, std::vector<std::string>{"meeting_offer"});

  // With the calendar switch off the offer goes.
  rig.use_calendar(false);
  rig.pass();
  EXPECT_FALSE(rig.offers.pending());
}

TEST(DesktopCalendarAccess, NoEnabledCalendarReadsNotDeterminedAndTicksNothing) {
  testkit::TempDir home;
  testkit::EdsSession eds(home.path());
  eds.add_calendar("murmel-off", "Old", false,
                   testkit::vevent("old@murmel.test", "Old", now_seconds() + 60, "URL:https://zoom.us/j/1\r\n"));
  ASSERT_TRUE(eds.start()) << eds.why();
  Rig rig(eds);

  EXPECT_EQ(rig.connect(), R"({"status":"not_determined","calendars":0,"connected":false,"message":null})");
  EXPECT_FALSE(storage::db::notetaker_setup(*rig.database).calendar);
  EXPECT_EQ(rig.settings_access(), "not_determined");
  rig.use_calendar(true);
  rig.pass();
  EXPECT_FALSE(rig.offers.pending()) << "a switched-off calendar offers nothing";
}

TEST(DesktopCalendarAccess, WithoutARegistryAccessIsUnavailable) {
  testkit::TempDir home;
  testkit::EdsSession eds(home.path());  // the bus only
  Rig rig(eds);

  EXPECT_EQ(rig.connect(),
            nlohmann::ordered_json(
                {{"status", "unavailable"}, {"calendars", 0}, {"connected", false}, {"message", kUnavailableMessage}})
                .dump());
  EXPECT_FALSE(storage::db::notetaker_setup(*rig.database).calendar);
  EXPECT_EQ(rig.settings_access(), "unavailable");
}

}  // namespace
}  // namespace meetings::calendar
