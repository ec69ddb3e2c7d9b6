#include "hotkeys/ptt_machine.h"

#include <gtest/gtest.h>

#include <map>

namespace hotkeys::ptt {
namespace {

struct Timed {
  std::uint64_t at;
  Step step;
  bool operator==(const Timed&) const = default;
};

void PrintTo(const Timed& t, std::ostream* os) { *os << debug_text(t.step) << "@" << t.at; }

// Drives a machine on a millisecond clock: key edges at given times, and the hold
// timers the machine asks for running out 280 ms after their press.
struct Sim {
  PttMachine m;
  std::multimap<std::uint64_t, std::uint64_t> timers;  // expiry → generation
  std::vector<Timed> out;

  void run_timers_until(std::uint64_t t) {
    while (!timers.empty() && timers.begin()->first <= t) {
      auto [at, gen] = *timers.begin();
      timers.erase(timers.begin());
      if (auto s = m.hold_expired(gen, at)) out.push_back({at, *s});
    }
  }
  void edge(std::uint64_t t, bool down, bool command = false) {
    run_timers_until(t);
    auto r = m.edge(down, command, t);
    if (r.hold_generation) timers.emplace(t + kHoldMs, *r.hold_generation);
    for (Step s : r.steps) out.push_back({t, s});
  }
  void key(std::uint64_t t) {
    run_timers_until(t);
    if (auto s = m.other_key(false)) out.push_back({t, *s});
  }
  void finish(std::uint64_t t) { run_timers_until(t); }
};

TEST(PttMachine, HoldStartsAtTheTimerAndStopsAtRelease) {
  Sim sim;
  sim.edge(1000, true);
  sim.edge(1300, false);
  sim.finish(5000);
  EXPECT_EQ(sim.out, (std::vector<Timed>{{1280, Step::Start}, {1300, Step::Stop}}));
  EXPECT_FALSE(sim.m.live());
}

TEST(PttMachine, DoubleTapLatchesHandsFreeOnlyWithinTheWindow) {
  struct Case {
    std::uint64_t second_release_after_first;
    std::vector<Step> steps;
  };
  for (const Case& c : {Case{450, {Step::HandsFreeOn, Step::Start}}, Case{451, {}}}) {
    SCOPED_TRACE(c.second_release_after_first);
    Sim sim;
    sim.edge(0, true);
    sim.edge(100, false);  // first tap, released at 100
    const std::uint64_t second_release = 100 + c.second_release_after_first;
    sim.edge(second_release - 100, true);
    sim.edge(second_release, false);
    sim.finish(second_release + 1000);
    std::vector<Step> steps;
    for (const auto& t : sim.out) steps.push_back(t.step);
    EXPECT_EQ(steps, c.steps);
    if (!c.steps.empty()) {
      EXPECT_TRUE(sim.m.hands_free);
      // Pressing during hands-free ends it; that press's release does nothing.
      sim.edge(second_release + 2000, true);
      sim.edge(second_release + 2100, false);
      sim.finish(second_release + 3000);
      ASSERT_EQ(sim.out.size(), 4u);
      EXPECT_EQ(sim.out[2].step, Step::HandsFreeOff);
      EXPECT_EQ(sim.out[3].step, Step::Stop);
    }
  }
}

TEST(PttMachine, EdgesCloserThanTheDebounceAreDropped) {
  for (auto [gap, accepted] : {std::pair{10, false}, {24, false}, {25, true}}) {
    SCOPED_TRACE(gap);
    PttMachine m;
    (void)m.edge(true, false, 100);
    const auto gen = m.generation;
    (void)m.edge(false, false, 100 + gap);
    EXPECT_EQ(m.held, !accepted);
    EXPECT_EQ(m.generation != gen, accepted);
  }
  // A repeated press while the key is already held changes nothing.
  PttMachine m;
  (void)m.edge(true, false, 0);
  const PttMachine before = m;
  EXPECT_EQ(m.edge(true, false, 500), EdgeResult{});
  EXPECT_EQ(m.generation, before.generation);
}

TEST(PttMachine, AnotherKeyInterruptsAndTheReleaseIsSilent) {
  for (std::uint64_t key_at : {100u, 500u}) {  // before and after the take started
    SCOPED_TRACE(key_at);
    Sim sim;
    sim.edge(0, true);
    sim.key(key_at);
    sim.edge(900, false);
    sim.finish(2000);
    std::vector<Step> steps;
    for (const auto& t : sim.out) steps.push_back(t.step);
    if (key_at < kHoldMs)
      EXPECT_EQ(steps, std::vector<Step>{Step::Interrupted});
    else
      EXPECT_EQ(steps, (std::vector<Step>{Step::Start, Step::Interrupted}));
    // The next press works normally.
    sim.edge(3000, true);
    sim.edge(3400, false);
    sim.finish(4000);
    EXPECT_EQ(sim.out.back(), (Timed{3400, Step::Stop}));
  }
}

TEST(PttMachine, EndHandsFreeSwallowsTheReleaseOfTheHeldKey) {
  Sim sim;
  sim.edge(0, true);
  sim.finish(300);
  ASSERT_TRUE(sim.m.started);
  sim.m.end_hands_free();  // the take was stopped elsewhere
  sim.edge(600, false);
  EXPECT_EQ(sim.out, (std::vector<Timed>{{280, Step::Start}}));
  EXPECT_FALSE(sim.m.live());
}

TEST(PttMachine, StillRecordingPromptOncePerTake) {
  PttMachine m;
  (void)m.poll(true, true, false, 0);  // the hardware read sees the key: trusted, and a press
  ASSERT_TRUE(m.hold_expired(m.generation, 280));
  EXPECT_TRUE(m.poll(true, true, false, 60'000).steps.empty());
  EXPECT_EQ(m.poll(true, true, false, 90'280).steps, std::vector<Step>{Step::StillRecording});
  EXPECT_TRUE(m.poll(true, true, false, 95'000).steps.empty());
  // A disable while the prompt is up does not prompt again.
  EXPECT_FALSE(m.disabled());
  // The hardware read that never saw the key is not trusted to report a release.
  PttMachine fresh;
  (void)fresh.edge(true, false, 0);
  EXPECT_TRUE(fresh.poll(false, false, false, 100).steps.empty());
  EXPECT_TRUE(fresh.held);
}

TEST(PttMachine, BindingAndCommandWords) {
  EXPECT_EQ(ptt_binding_from_word("globe"), PttBinding::Fn);
  EXPECT_EQ(ptt_binding_from_word("Fn"), PttBinding::FnControl);
  EXPECT_EQ(ptt_binding_from_word("both"), PttBinding::FnOrFnControl);
  EXPECT_EQ(command_binding_from_word("alt"), CommandBinding::Option);
  EXPECT_EQ(command_binding_from_word("none"), CommandBinding::Off);
  EXPECT_EQ(command_binding_from_word("cmd"), CommandBinding::Command);
  EXPECT_FALSE(key_down(PttBinding::FnControl, kFlagFn));
  EXPECT_TRUE(key_down(PttBinding::FnControl, kFlagFn | kFlagControl));
  EXPECT_TRUE(key_down(PttBinding::FnOrFnControl, kFlagFn));
  EXPECT_FALSE(command_held(CommandBinding::Off, kFlagCommand | kFlagOption));
}

TEST(HintTracker, FnAloneShowsTheHintOncePerThirtySecondsUnderFnControl) {
  HintTracker h;
  // Tapped alone: the hint at the release.
  EXPECT_TRUE(h.flags_changed(PttBinding::FnControl, kFlagFn, 0).timer_for_press);
  EXPECT_TRUE(h.flags_changed(PttBinding::FnControl, 0, 100).show_hint);
  // Again within 30 s: nothing, neither from the release nor from the timer.
  auto press = h.flags_changed(PttBinding::FnControl, kFlagFn, 5000);
  ASSERT_TRUE(press.timer_for_press);
  EXPECT_FALSE(h.timer_expired(PttBinding::FnControl, *press.timer_for_press, kFlagFn, 5401));
  EXPECT_FALSE(h.flags_changed(PttBinding::FnControl, 0, 6000).show_hint);
  // Held alone past 401 ms after the interval: the timer shows it.
  press = h.flags_changed(PttBinding::FnControl, kFlagFn, 40'000);
  EXPECT_TRUE(h.timer_expired(PttBinding::FnControl, *press.timer_for_press, kFlagFn, 40'401));
  EXPECT_FALSE(h.flags_changed(PttBinding::FnControl, 0, 41'000).show_hint);
  // fn with Control is the real binding: never a hint.
  HintTracker with_ctrl;
  EXPECT_FALSE(with_ctrl.flags_changed(PttBinding::FnControl, kFlagFn | kFlagControl, 0).timer_for_press);
  EXPECT_FALSE(with_ctrl.flags_changed(PttBinding::FnControl, 0, 100).show_hint);
  // Other bindings never hint.
  HintTracker fn_only;
  EXPECT_FALSE(fn_only.flags_changed(PttBinding::Fn, kFlagFn, 0).timer_for_press);
  EXPECT_FALSE(fn_only.flags_changed(PttBinding::Fn, 0, 100).show_hint);
}

}  // namespace
}  // namespace hotkeys::ptt
