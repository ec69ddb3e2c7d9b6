#pragma once
// The bounded exit: named teardown steps, each with a deadline, inside a total budget.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace app::lifecycle {

using Millis = std::chrono::milliseconds;

enum class QuitStep { PillOrderOut, MeetingStop, AsrDrain, AwaitTake, RestoreOutput, DbCheckpoint };

struct BoundedStep {
  std::chrono::nanoseconds deadline;
  std::string name;
  std::function<void()> job;
  bool inline_step = false;  // runs on the calling thread; its deadline is not enforced
  bool exempt = false;       // its time does not count against the budget

  // The step's name, deadline and flags, with `job` attached.
  static BoundedStep bounded(QuitStep step, std::function<void()> job);
};

enum class StepOutcome { Done, TimedOut, Skipped, Panicked };

struct StepResult {
  std::chrono::nanoseconds elapsed;
  std::string name;
  StepOutcome outcome;
};

struct TeardownReport {
  std::vector<StepResult> steps;
  std::chrono::nanoseconds total;

  // "exit teardown 412ms: pill_order_out=3ms meeting_stop=0ms ..."
  std::string log_line() const;
};

// Runs the steps in order; a step that outlives its limit is abandoned, never joined.
TeardownReport run_bounded(std::vector<BoundedStep> steps, std::chrono::nanoseconds budget);

// Ends the process once the exit steps have run. Standard streams are flushed, but no
// destructor of a global and no exit handler runs: threads left running (a timed-out
// step, the engine preload, the voice-activity warm-up, the notes resume, a busy runtime
// worker) are never joined and must not meet a destroyed global in their last moments.
[[noreturn]] void end_process(int status);

// Waits while `busy` answers true, polling every 10 ms, for at most `limit`.
void await_take(const std::function<bool()>& busy, Millis limit = Millis(600));

// The one-time hint after the user first hides the main window.
class HideHintGate {
 public:
  bool note_hide(const std::filesystem::path& root);
  bool claim(const std::filesystem::path& root);

 private:
  std::atomic<bool> pending_{false};
};
inline HideHintGate HIDE_HINT;

}  // namespace app::lifecycle
