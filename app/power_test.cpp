// The sleep/wake hub, and the logind observer against a private D-Bus daemon on which
// a fake logind hands out inhibitor descriptors and sends PrepareForSleep.
#include "app/power.h"

#include <gio/gio.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "platform/fake_logind.h"
#include "platform/logind_sleep.h"
#include "tests/testkit/testkit.h"

namespace app::power {
namespace {

using platform::test_support::FakeLogind;
using platform::test_support::PrivateBus;

TEST(SleepWakeHub, DuplicateNamesAreRefusedAndAFailingConsumerIsLeftOutOfTheCount) {
  base::logging::ScopedCapture log;
  SleepWakeHub hub;
  std::vector<std::string> calls;
  hub.subscribe("dictation", [&](SleepEvent e) { calls.push_back("dictation " + std::string(name(e))); });
  hub.subscribe("meetings", [&](SleepEvent e) {
    if (e == SleepEvent::WillSleep) throw std::runtime_error("meeting stop failed");
    calls.push_back("meetings DidWake");
  });
  hub.subscribe("meetings", [&](SleepEvent) { calls.push_back("second meetings"); });
  hub.subscribe("permissions", [&](SleepEvent e) { calls.push_back("permissions " + std::string(name(e))); });
  EXPECT_TRUE(log.contains("sleep/wake consumer \"meetings\" subscribed twice — second ignored"));
  EXPECT_EQ(hub.size(), 3u);

  EXPECT_EQ(hub.publish(SleepEvent::WillSleep), 2u);
  EXPECT_TRUE(log.contains("sleep/wake consumer \"meetings\" panicked on WillSleep"));
  EXPECT_TRUE(log.contains("sleep/wake: WillSleep delivered to 2/3 consumers"));
  EXPECT_EQ(hub.publish(SleepEvent::DidWake), 3u);
  EXPECT_TRUE(log.contains("sleep/wake: DidWake delivered to 3/3 consumers"));
  EXPECT_EQ(calls, (std::vector<std::string>{"dictation WillSleep", "permissions WillSleep", "dictation DidWake",
                                             "meetings DidWake", "permissions DidWake"}));
}

bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(SleepWakeObserver, WillSleepRunsTheConsumersBeforeReleasingTheDelayAndWakeTakesItAgain) {
  PrivateBus bus;
  FakeLogind logind(bus.address());
  base::logging::ScopedCapture log;
  auto hub = std::make_shared<SleepWakeHub>();
  std::vector<std::string> seen;
  bool held_during_sleep = false;
  hub->subscribe("meetings", [&](SleepEvent e) {
    seen.emplace_back(name(e));
    if (e == SleepEvent::WillSleep) held_during_sleep = !logind.all_released("delay");
  });
  ASSERT_TRUE(install_sleep_wake_observer(hub, bus.address()));
  EXPECT_FALSE(install_sleep_wake_observer(hub, bus.address()));
  EXPECT_TRUE(log.contains("sleep/wake observer already installed — not registering a second"));
  EXPECT_EQ(logind.taken("delay"), 1);

  logind.prepare_for_sleep(true);
  ASSERT_TRUE(pump_until([&] { return seen.size() == 1; }));
  EXPECT_TRUE(held_during_sleep) << "the system must wait for the consumers";
  EXPECT_TRUE(testkit::eventually([&] { return logind.all_released("delay"); }));

  logind.prepare_for_sleep(false);
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"WillSleep", "DidWake"}));
  EXPECT_EQ(logind.taken("delay"), 2);
  EXPECT_FALSE(logind.all_released("delay"));

  EXPECT_TRUE(unregister_sleep_wake_observer());
  EXPECT_FALSE(unregister_sleep_wake_observer());
  EXPECT_TRUE(testkit::eventually([&] { return logind.all_released("delay"); }));
}

TEST(SleepWakeObserver, TheIdleInhibitorIsHeldForTheLifeOfTheRecording) {
  PrivateBus bus;
  FakeLogind logind(bus.address());
  auto conn = platform::connect_bus(bus.address());
  ASSERT_TRUE(conn) << conn.error();
  {
    auto hold = platform::IdleInhibitor::take(conn->get(), "a meeting");
    ASSERT_TRUE(hold) << hold.error();
    EXPECT_EQ(logind.taken("block"), 1);
    EXPECT_FALSE(logind.all_released("block"));
  }
  EXPECT_TRUE(testkit::eventually([&] { return logind.all_released("block"); }));
}

}  // namespace
}  // namespace app::power
