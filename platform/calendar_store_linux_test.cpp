// The desktop's calendars read from a registry and calendar factory of the test's own,
// on a private session bus over a scratch home.
#include "platform/calendar_store.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/testkit/eds_session.h"
#include "tests/testkit/testkit.h"

namespace platform {
namespace {

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The session's bus for this process while the object lives. Settings stay in memory:
// the desktop's settings client would keep the first session bus it met for the life of
// the process, and with it GLib's shared connection, so a later test's bus would never be
// reached.
struct OnBus {
  explicit OnBus(const testkit::EdsSession& s) : bus("DBUS_SESSION_BUS_ADDRESS", s.address().c_str()) {}
  testkit::ScopedEnv settings{"GSETTINGS_BACKEND", "memory"};
  testkit::ScopedEnv bus;
};

// Asks afresh (nothing prompts here) and answers the state then.
std::optional<int> settled(CalendarStore& store) {
  store.request_access(true, std::chrono::seconds(30));
  return store.authorization_status();
}

TEST(DesktopCalendar, ReadsEveryEnabledCalendarInTheWindowWithRecurrencesExpanded) {
  testkit::TempDir dir;
  testkit::EdsSession eds(dir.path());
  const std::int64_t now = now_seconds();
  // Work: a linked meeting in 5 minutes, a daily stand-up that began yesterday 10 minutes
  // from now (today's occurrence is in the window), and a review in two hours.
  eds.add_calendar(
      "murmel-work", "Work", true,
      testkit::vevent("sync@murmel.test", "Weekly sync", now + 300,
                      "URL:https://zoom.us/j/123456789\r\nLOCATION:Room 4\r\n"
                      "DESCRIPTION:Agenda: onboarding\r\n") +
          testkit::vevent("standup@murmel.test", "Stand-up", now + 600 - 86400, "RRULE:FREQ=DAILY;COUNT=5\r\n") +
          testkit::vevent("review@murmel.test", "Review", now + 7200));
  eds.add_calendar("murmel-home", "Home", true, testkit::vevent("dentist@murmel.test", "Dentist", now + 120));
  // Switched off: never read.
  eds.add_calendar("murmel-off", "Old", false, testkit::vevent("old@murmel.test", "Old meeting", now + 300));
  ASSERT_TRUE(eds.start()) << eds.why();
  OnBus on(eds);

  auto store = make_system_calendar();
  EXPECT_EQ(make_system_calendar(), store) << "one store per process";
  EXPECT_EQ(settled(*store), kCalFullAccess);
  EXPECT_EQ(store->calendar_count(), 2u);
  EXPECT_TRUE(store->declares_usage("anything")) << "no per-application declaration here";

  auto events = store->events_between(now - 300, now + 900);
  std::map<std::string, CalendarEvent> by_id;
  for (auto& e : events) by_id[e.id] = e;
  ASSERT_EQ(by_id.size(), 3u) << events.size();
  const auto& sync = by_id.at("sync@murmel.test");
  EXPECT_EQ(sync.start, now + 300);
  EXPECT_EQ(sync.title, "Weekly sync");
  EXPECT_EQ(sync.url, "https://zoom.us/j/123456789");
  EXPECT_EQ(sync.location, "Room 4");
  EXPECT_EQ(sync.notes, "Agenda: onboarding");
  EXPECT_EQ(by_id.at("standup@murmel.test").start, now + 600) << "today's occurrence of the daily event";
  EXPECT_FALSE(by_id.at("standup@murmel.test").url);
  EXPECT_EQ(by_id.at("dentist@murmel.test").start, now + 120);
  EXPECT_EQ(events.size(), 3u) << "one occurrence of the daily event in a 20-minute window";

  // An empty window reads nothing; both ends of the window belong to it.
  EXPECT_TRUE(store->events_between(now + 3000, now + 3600).empty());
  EXPECT_EQ(store->events_between(now + 200, now + 400).size(), 1u);
  EXPECT_EQ(store->events_between(now + 300, now + 300).size(), 1u);
  EXPECT_EQ(store->events_between(now + 120, now + 300).size(), 2u);
  EXPECT_TRUE(store->events_between(now + 301, now + 599).empty());
}

TEST(DesktopCalendar, NoEnabledCalendarReadsNotDetermined) {
  testkit::TempDir dir;
  testkit::EdsSession eds(dir.path());
  const std::int64_t now = now_seconds();
  eds.add_calendar("murmel-off", "Old", false, testkit::vevent("old@murmel.test", "Old meeting", now + 60));
  ASSERT_TRUE(eds.start()) << eds.why();
  OnBus on(eds);

  auto store = make_system_calendar();
  EXPECT_EQ(settled(*store), kCalNotDetermined);
  EXPECT_EQ(store->calendar_count(), 0u);
  EXPECT_TRUE(store->events_between(now - 300, now + 300).empty());
}

TEST(DesktopCalendar, WithoutARegistryTheStoreIsMissing) {
  {
    // A session bus on which no registry answers.
    testkit::TempDir dir;
    testkit::EdsSession eds(dir.path());
    OnBus on(eds);
    auto store = make_system_calendar();
    EXPECT_EQ(settled(*store), std::nullopt);
    EXPECT_EQ(store->calendar_count(), 0u);
    EXPECT_TRUE(store->events_between(0, now_seconds()).empty());
  }
  {
    // No session bus at all: none is started for us.
    testkit::TempDir dir;
    testkit::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    testkit::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    auto store = make_system_calendar();
    EXPECT_EQ(settled(*store), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "bus"));
  }
}

TEST(DesktopCalendar, ACalendarAddedWhileRunningIsPickedUp) {
  testkit::TempDir dir;
  testkit::EdsSession eds(dir.path());
  ASSERT_TRUE(eds.start()) << eds.why();
  OnBus on(eds);
  auto store = make_system_calendar();
  ASSERT_EQ(settled(*store), kCalNotDetermined);
  // The registry notices a new source file and announces it; the state follows without asking.
  eds.add_calendar("murmel-new", "New", true, testkit::vevent("new@murmel.test", "New", now_seconds() + 60));
  EXPECT_TRUE(testkit::eventually([&] { return store->authorization_status() == kCalFullAccess; }, 30));
  EXPECT_EQ(store->calendar_count(), 1u);
}

TEST(DesktopCalendar, ARegistryThatLeavesMakesTheStoreMissingUntilItIsBack) {
  testkit::TempDir dir;
  testkit::EdsSession eds(dir.path());
  eds.add_calendar("murmel-work", "Work", true, testkit::vevent("sync@murmel.test", "Sync", now_seconds() + 60));
  ASSERT_TRUE(eds.start()) << eds.why();
  OnBus on(eds);
  auto store = make_system_calendar();
  ASSERT_EQ(settled(*store), kCalFullAccess);

  eds.stop_registry();
  EXPECT_TRUE(testkit::eventually([&] { return store->authorization_status() == std::nullopt; }, 30));
  EXPECT_EQ(store->calendar_count(), 0u);
  ASSERT_TRUE(eds.start_registry()) << eds.why();
  EXPECT_TRUE(testkit::eventually([&] { return store->authorization_status() == kCalFullAccess; }, 30));
  EXPECT_EQ(store->calendar_count(), 1u);
  EXPECT_EQ(store->events_between(now_seconds() - 300, now_seconds() + 300).size(), 1u);
}

}  // namespace
}  // namespace platform
