#include "app/teardown.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/activation.h"
#include "base/logging.h"
#include "base/threads.h"
#include "tests/testkit/testkit.h"

using namespace std::chrono_literals;
using app::lifecycle::BoundedStep;
using app::lifecycle::QuitStep;
using app::lifecycle::StepOutcome;

namespace {

// A global that notes its own destruction and gives a thread watching it a moment to
// notice.
struct WatchedGlobal {
  std::atomic<bool> watched{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> noticed{false};
  ~WatchedGlobal() {
    destroyed = true;
    for (int i = 0; watched && !noticed && i < 200; ++i) std::this_thread::sleep_for(1ms);
  }
};
WatchedGlobal g_watched;

std::vector<BoundedStep> six_steps(std::function<void()> checkpoint = [] {}) {
  return {BoundedStep::bounded(QuitStep::PillOrderOut, [] {}), BoundedStep::bounded(QuitStep::MeetingStop, [] {}),
          BoundedStep::bounded(QuitStep::AsrDrain, [] {}),     BoundedStep::bounded(QuitStep::AwaitTake, [] {}),
          BoundedStep::bounded(QuitStep::RestoreOutput, [] {}), BoundedStep::bounded(QuitStep::DbCheckpoint, checkpoint)};
}

// A deadline and a budget that a busy machine meets: there a step's thread may start
// later than the real deadlines (100 ms to 1 s) allow, and the step would be abandoned
// before it ran.
constexpr auto kRoomy = 30s;
std::vector<BoundedStep> unhurried(std::vector<BoundedStep> steps) {
  for (auto& s : steps) s.deadline = kRoomy;
  return steps;
}

TEST(Teardown, NothingRunningFinishesEveryStepQuickly) {
  auto report = app::lifecycle::run_bounded(unhurried(six_steps()), kRoomy);
  ASSERT_EQ(report.steps.size(), 6u);
  for (const auto& s : report.steps) EXPECT_EQ(s.outcome, StepOutcome::Done) << s.name;
  EXPECT_LT(report.total, kRoomy);
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      report.log_line(),
      "exit teardown [0-9]+ms: pill_order_out=[0-9]+ms meeting_stop=[0-9]+ms asr_drain=[0-9]+ms await_take=[0-9]+ms "
      "restore_output=[0-9]+ms db_checkpoint=[0-9]+ms"))
      << report.log_line();
}

TEST(Teardown, OnlyThePillStepRunsOnTheCallingThreadTheOthersOnNamedThreads) {
  // Held apart from this frame: a step abandoned at its deadline still writes here later.
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> threads;  // thread name, on the caller's thread
  };
  auto seen = std::make_shared<Seen>();
  const auto caller = std::this_thread::get_id();
  auto record = [seen, caller] {
    std::lock_guard lk(seen->mu);
    seen->threads.emplace_back(std::this_thread::get_id() == caller ? std::string() : base::current_thread_name(),
                               std::this_thread::get_id() == caller);
  };
  std::vector<BoundedStep> steps;
  for (auto step : {QuitStep::PillOrderOut, QuitStep::MeetingStop, QuitStep::AsrDrain, QuitStep::AwaitTake,
                    QuitStep::RestoreOutput, QuitStep::DbCheckpoint})
    steps.push_back(BoundedStep::bounded(step, record));
  (void)app::lifecycle::run_bounded(unhurried(std::move(steps)), kRoomy);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"", true},
      {"murmel-exit-meeting_stop", false},
      {"murmel-exit-asr_drain", false},
      {"murmel-exit-await_take", false},
      {"murmel-exit-restore_output", false},
      {"murmel-exit-db_checkpoint", false},
  };
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->threads, expected);
}

TEST(Teardown, ABlockingCheckpointIsAbandonedAtItsDeadline) {
  base::logging::ScopedCapture logs;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto report = app::lifecycle::run_bounded(six_steps([release] {
                                              while (!*release) std::this_thread::sleep_for(5ms);
                                            }),
                                            3s);
  *release = true;
  const auto& last = report.steps.back();
  EXPECT_EQ(last.name, "db_checkpoint");
  EXPECT_EQ(last.outcome, StepOutcome::TimedOut);
  EXPECT_GE(last.elapsed, 300ms);
  EXPECT_TRUE(logs.contains("exit: db_checkpoint missed its 300ms deadline — skipped"));
  // The line gives the step's own time, however late a busy machine woke the waiter.
  const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(last.elapsed).count();
  EXPECT_NE(report.log_line().find("db_checkpoint=" + std::to_string(waited_ms) + "ms(timeout)"), std::string::npos)
      << report.log_line();
}

TEST(Teardown, StepsAfterTheBudgetAreSkippedButTheExemptStepIsNot) {
  base::logging::ScopedCapture logs;
  // The slow step runs until the end of the test: a waiter that a busy machine wakes late
  // would find a merely slower step done.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::vector<BoundedStep> steps = {
      {100ms, "slow", [release] { while (!*release) std::this_thread::sleep_for(5ms); }, false, false},
      {kRoomy, "exempt", [] { std::this_thread::sleep_for(50ms); }, false, true},
      {kRoomy, "late", [] {}, false, false},
  };
  auto report = app::lifecycle::run_bounded(std::move(steps), 100ms);
  *release = true;
  EXPECT_EQ(report.steps[0].outcome, StepOutcome::TimedOut);
  EXPECT_EQ(report.steps[1].outcome, StepOutcome::Done);
  EXPECT_EQ(report.steps[2].outcome, StepOutcome::Skipped);
  EXPECT_NE(report.log_line().find("late=0ms(skipped)"), std::string::npos);
  EXPECT_TRUE(logs.contains("exit: late skipped — quit budget spent"));
}

TEST(Teardown, ExemptTimeDoesNotShortenLaterSteps) {
  // The exempt step alone outlasts the budget: counted, it would leave the next step
  // nothing. The budget is wide enough that a busy machine still starts that step in it.
  std::vector<BoundedStep> steps = {
      {kRoomy, "meeting", [] { std::this_thread::sleep_for(2100ms); }, false, true},
      {kRoomy, "after", [] { std::this_thread::sleep_for(50ms); }, false, false},
  };
  auto report = app::lifecycle::run_bounded(std::move(steps), 2s);
  EXPECT_EQ(report.steps[1].outcome, StepOutcome::Done);
}

TEST(Teardown, AThrowingJobIsReportedAsPanicked) {
  std::vector<BoundedStep> steps = {{1s, "boom", [] { throw std::runtime_error("x"); }, false, false}};
  auto report = app::lifecycle::run_bounded(std::move(steps), 3s);
  EXPECT_EQ(report.steps[0].outcome, StepOutcome::Panicked);
  EXPECT_NE(report.log_line().find("(panic)"), std::string::npos);
}

TEST(Teardown, AwaitTakeGivesUpAfterItsLimit) {
  base::logging::ScopedCapture logs;
  app::lifecycle::await_take([] { return true; }, 30ms);
  EXPECT_TRUE(logs.contains("exit: dictation still in flight after 30ms — quitting anyway"));
  int polls = 0;
  app::lifecycle::await_take([&] { return ++polls < 3; });
  EXPECT_EQ(logs.count("quitting anyway"), 1);
}

TEST(HideHint, ShownOncePerDataRootAndOnlyAfterAHide) {
  testkit::TempDir root;
  app::lifecycle::HideHintGate gate;
  EXPECT_FALSE(gate.claim(root.path()));
  EXPECT_TRUE(gate.note_hide(root.path()));
  EXPECT_TRUE(gate.claim(root.path()));
  EXPECT_FALSE(gate.claim(root.path()));
  EXPECT_EQ(testkit::read_text(root / ".hide-hint-shown"), "1\n");
  app::lifecycle::HideHintGate next_run;
  EXPECT_FALSE(next_run.note_hide(root.path()));
  EXPECT_FALSE(next_run.claim(root.path()));
}

struct FakeWindow : platform::Window {
  bool visible = false, minimized = false, focused = false;
  int shows = 0, unminimizes = 0;
  bool is_visible() override { return visible; }
  bool is_minimized() override { return minimized; }
  bool is_focused() override { return focused; }
  void unminimize() override { ++unminimizes; minimized = false; }
  void show() override { ++shows; visible = true; }
  void set_focus() override { focused = true; }
};

struct ShellWithMain : platform::HeadlessShell {
  FakeWindow main;
  platform::Window* window(std::string_view label) override { return label == "main" ? &main : nullptr; }
};

TEST(Activation, PresentsAHiddenOrMinimizedWindowAndLeavesAFrontmostOneAlone) {
  base::logging::ScopedCapture logs;
  ShellWithMain shell;
  shell.main.minimized = true;
  app::lifecycle::present_main_window(shell, app::lifecycle::DockReopen{false});
  EXPECT_EQ(shell.main.unminimizes, 1);
  EXPECT_TRUE(shell.main.visible && shell.main.focused);
  EXPECT_TRUE(logs.contains("activation DockReopen { has_visible_windows: false }: presented main window "
                            "(MainWindowState { exists: true, visible: false, minimized: true, focused: false })"));
  app::lifecycle::present_main_window(shell, app::lifecycle::SecondInstance{});
  EXPECT_EQ(shell.main.shows, 1);
  EXPECT_EQ(logs.count("presented main window"), 1);

  platform::HeadlessShell headless;
  app::lifecycle::present_main_window(headless, app::lifecycle::TrayOpen{});
  EXPECT_TRUE(logs.contains("activation TrayOpen: no main window to present"));
}

// The process ends after the exit steps with threads still running (a step past its
// deadline, the preload): none of them may see a global destroyed under it.
TEST(Teardown, EndingTheProcessLeavesRunningThreadsNoDestroyedGlobal) {
  auto child = testkit::run_forked(
      [] {
        g_watched.watched = true;
        std::thread([] {
          while (!g_watched.destroyed) std::this_thread::yield();
          g_watched.noticed = true;
          constexpr char kMessage[] = "a running thread met a destroyed global\n";
          (void)!::write(2, kMessage, sizeof kMessage - 1);
          std::_Exit(9);
        }).detach();
        app::lifecycle::end_process(3);
      },
      30);
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 3) << child.err;
}

}  // namespace
