#include "delivery/secure_input.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"

namespace delivery::secure_input {
namespace {

class ScriptedProbe : public Probe {
 public:
  bool enabled() override {
    std::lock_guard lk(mu);
    ++polls;
    return on;
  }
  std::optional<std::string> culprit() override {
    std::lock_guard lk(mu);
    ++lookups;
    return holder;
  }
  std::mutex mu;
  bool on = false;
  std::optional<std::string> holder;
  int polls = 0, lookups = 0;
};

struct Polls {
  ScriptedProbe probe;
  Watchdog dog;
  std::vector<SecureInputStatus> published;
  void poll(bool on) {
    probe.on = on;
    dog.poll(probe, [this](const SecureInputStatus& s) { published.push_back(s); });
  }
};

TEST(SecureInputWatchdog, ReportsOnlyHoldsLongerThanOnePoll) {
  Polls r;
  r.probe.holder = "keepassxc (pid 812)";
  r.poll(true);
  r.poll(false);
  EXPECT_TRUE(r.published.empty());  // a single enabled poll is never reported
  r.poll(true);
  r.poll(true);
  r.poll(true);
  r.poll(true);
  ASSERT_EQ(r.published.size(), 1u);
  EXPECT_EQ(r.published[0], (SecureInputStatus{"keepassxc (pid 812)", true}));
  EXPECT_EQ(r.probe.lookups, 1);  // the holder is looked up once per engagement
  r.poll(false);
  ASSERT_EQ(r.published.size(), 2u);
  EXPECT_EQ(r.published[1], SecureInputStatus{});
}

TEST(SecureInputWatchdog, LockScreenAndUnknownHolders) {
  struct C {
    std::optional<std::string> holder;
    SecureInputStatus want;
  };
  for (const auto& c : std::vector<C>{{"loginwindow (pid 99)", {std::nullopt, false}},
                                      {"loginwindow", {std::nullopt, false}},
                                      {std::nullopt, {std::nullopt, true}},
                                      {"loginwindow-helper (pid 3)", {"loginwindow-helper (pid 3)", true}}}) {
    Polls r;
    r.probe.holder = c.holder;
    r.poll(true);
    r.poll(true);
    ASSERT_EQ(r.published.size(), 1u);
    EXPECT_EQ(r.published[0], c.want);
    r.poll(false);
    EXPECT_EQ(r.published.back(), SecureInputStatus{});  // released is published either way
  }
}

TEST(SecureInputWatchdog, DetailNamesTheHolderOrAnotherApp) {
  EXPECT_TRUE(SecureInputStatus({"1Password (pid 4)", true}).detail().starts_with("1Password (pid 4) has grabbed the keyboard — "));
  EXPECT_TRUE(SecureInputStatus{}.detail().starts_with("Another program has grabbed the keyboard — the desktop is hiding key events"));
}

TEST(SecureInputWatchdog, StartsOneThreadAndTheLiveProbeNeverReports) {
  EXPECT_FALSE(live_probe()->enabled());
  auto probe = std::make_shared<ScriptedProbe>();
  auto second = std::make_shared<ScriptedProbe>();
  start(probe, [](const SecureInputStatus&) {}, std::chrono::milliseconds(5));
  start(second, [](const SecureInputStatus&) {}, std::chrono::milliseconds(5));
  EXPECT_TRUE(RUNNING.load());
  testkit::eventually(
      [&] {
        std::lock_guard lk(probe->mu);
        return probe->polls >= 3;
      },
      30);
  std::lock_guard lk(probe->mu);
  EXPECT_GE(probe->polls, 3);
  EXPECT_EQ(second->polls, 0);
}

}  // namespace
}  // namespace delivery::secure_input
