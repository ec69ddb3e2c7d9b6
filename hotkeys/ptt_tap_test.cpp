#include "hotkeys/ptt_tap.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/logging.h"
#include "platform/fake_event_tap.h"
#include "tests/testkit/testkit.h"

namespace hotkeys::ptt {
namespace {

using platform::FakeEventTap;
using platform::TapEvent;
using testkit::eventually;

// Time that passes only when someone sleeps: the ten minutes of re-arm retries run in
// an instant.
class InstantClock final : public TapClock {
 public:
  std::uint64_t now_ms() override { return t_.load(); }
  void sleep_ms(std::uint64_t ms) override {
    t_.fetch_add(ms);
    std::this_thread::yield();
  }

 private:
  std::atomic<std::uint64_t> t_{1'000'000};
};

struct Recorded {
  std::mutex mu;
  std::vector<hotkeys::FnTapStatus> statuses;
  std::vector<Step> steps;

  std::vector<hotkeys::FnTapStatus> status_list() {
    std::lock_guard lk(mu);
    return statuses;
  }
  std::vector<Step> step_list() {
    std::lock_guard lk(mu);
    return steps;
  }
};

struct Rig {
  std::shared_ptr<FakeEventTap> tap = std::make_shared<FakeEventTap>();
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::shared_ptr<Engine> engine;
  std::shared_ptr<std::atomic<int>> presses = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> presses_before_a_start = std::make_shared<std::atomic<int>>(0);

  explicit Rig(std::shared_ptr<TapClock> clock = nullptr) {
    EngineEnv env;
    env.tap = tap;
    env.on_press = [p = presses, early = presses_before_a_start, r = rec] {
      ++*p;
      if (r->step_list().empty()) ++*early;
    };
    env.clock = std::move(clock);
    env.report = [r = rec](const hotkeys::FnTapStatus& s) {
      std::lock_guard lk(r->mu);
      r->statuses.push_back(s);
    };
    env.named = [](std::string t) { return t; };
    engine = Engine::create(std::move(env));
  }
  ~Rig() { engine->shutdown(); }
  void start(PttBinding binding = PttBinding::FnControl) {
    engine->start(binding, CommandBinding::Command, [r = rec](Step s) {
      std::lock_guard lk(r->mu);
      r->steps.push_back(s);
    });
  }
};

TEST(PttTap, ThreeDisablesInAMinuteRecreateTheTapAndAFourthOnlyReEnables) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.tap->wait_running());
  ASSERT_TRUE(eventually([&] { return rig.tap->creates.load() == 1; }));
  base::logging::ScopedCapture log;
  rig.tap->disable();
  rig.tap->disable(TapEvent::Type::DisabledByUserInput);
  EXPECT_EQ(rig.tap->creates.load(), 1);
  rig.tap->disable();
  EXPECT_EQ(rig.tap->creates.load(), 2);
  EXPECT_EQ(rig.tap->invalidations.load(), 1);
  EXPECT_TRUE(log.contains("PTT: tap recreated on the same run loop (3 disables in 60 s) — old port invalidated"));
  const int enables = rig.tap->enables.load();
  rig.tap->disable();
  EXPECT_EQ(rig.tap->creates.load(), 2);
  EXPECT_GT(rig.tap->enables.load(), enables);
  EXPECT_TRUE(log.contains("re-arm #4 issued, verifying"));
  const auto h = rig.engine->health();
  EXPECT_EQ(h.rearms_total, 4u);
  EXPECT_EQ(h.rearms_after_input, 1u);
  EXPECT_EQ(h.rearms_after_timeout, 3u);
  // The re-enabled tap is verified and delivers again.
  rig.tap->flags(kFlagShift);
  EXPECT_TRUE(eventually([&] { return rig.rec->status_list().back() == hotkeys::FnTapStatus::delivering(); }));
}

TEST(PttTap, ReArmRetriesThatNeverTakeEndBlocked) {
  Rig rig(std::make_shared<InstantClock>());
  rig.start();
  ASSERT_TRUE(rig.tap->wait_running());
  rig.tap->enable_takes = false;
  base::logging::ScopedCapture log;
  rig.tap->disable();
  const auto gave_up = hotkeys::FnTapStatus::blocked("the desktop kept the key listener off after 330 re-arm tries");
  ASSERT_TRUE(eventually([&] {
    auto s = rig.rec->status_list();
    return !s.empty() && s.back() == gave_up;
  }, 20));
  const auto s = rig.rec->status_list();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[s.size() - 2], hotkeys::FnTapStatus::blocked("the desktop switched the key listener off — re-arming"));
  EXPECT_TRUE(log.contains("PTT: re-arm gave up after 330 tries — the dictate chord stays the live key"));
  // every 30th try up to 300
  EXPECT_EQ(log.count("re-arm retries (another program grabbing the keyboard, or a listener the X server refused?)"), 10);
}

TEST(PttTap, TapThatCannotBeCreatedIsBlockedAndALaterStartTriesAgain) {
  Rig rig;
  rig.tap->refuse_create = platform::TapCreateError::NoTap;
  rig.start();
  const auto refused = hotkeys::FnTapStatus::blocked("the X server refused the key listener (no XInput 2 raw key events)");
  ASSERT_TRUE(eventually([&] { return !rig.engine->started(); }));
  EXPECT_EQ(rig.rec->status_list(), std::vector<hotkeys::FnTapStatus>{refused});
  rig.tap->refuse_create.reset();
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.tap->creates.load() == 2 && rig.engine->started(); }));
  EXPECT_TRUE(eventually([&] { return rig.rec->status_list().back() == hotkeys::FnTapStatus::armed_no_delivery(); }));
}

TEST(PttTap, HeldKeyStartsAndStopsATakeAndALetterInterruptsTheNext) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.tap->wait_running());
  rig.tap->flags(kFlagFn | kFlagControl);
  ASSERT_TRUE(eventually([&] { return rig.rec->step_list() == std::vector<Step>{Step::Start}; }));
  EXPECT_TRUE(rig.engine->press_started_at_ms().has_value());
  rig.tap->flags(0);
  EXPECT_EQ(rig.rec->step_list(), (std::vector<Step>{Step::Start, Step::Stop}));
  EXPECT_EQ(rig.rec->status_list().back(), hotkeys::FnTapStatus::delivering());

  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  rig.tap->flags(kFlagFn | kFlagControl);
  rig.tap->key_down(0);  // a letter
  std::this_thread::sleep_for(std::chrono::milliseconds(350));  // past the hold delay
  rig.tap->flags(0);
  EXPECT_EQ(rig.rec->step_list(), (std::vector<Step>{Step::Start, Step::Stop, Step::Interrupted}));
  // Updating the bindings of a running tap does not create it again.
  rig.start(PttBinding::Fn);
  EXPECT_EQ(rig.tap->creates.load(), 1);
}

// The microphone can open as the key goes down: the press is told at once, long before
// the hold that starts the take; a release tells nothing.
TEST(PttTap, EachPressIsToldAtOnceBeforeTheHoldDecides) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.tap->wait_running());
  rig.tap->flags(kFlagFn | kFlagControl);
  ASSERT_TRUE(eventually([&] { return rig.presses->load() == 1; }));
  EXPECT_EQ(rig.presses_before_a_start->load(), 1) << "told only when the take started";
  ASSERT_TRUE(eventually([&] { return rig.rec->step_list() == std::vector<Step>{Step::Start}; }));
  rig.tap->flags(0);
  EXPECT_EQ(rig.presses->load(), 1);
}

TEST(PttTap, BindingChangesBeforeAnyStartAreIgnored) {
  Rig rig;
  base::logging::ScopedCapture log;
  rig.engine->set_binding(PttBinding::Fn);
  rig.engine->set_command_binding(CommandBinding::Off);
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(rig.engine->command_mode_active());
}

}  // namespace
}  // namespace hotkeys::ptt
