#include "app/teardown.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/logging.h"
#include "base/threads.h"

namespace app::lifecycle {
namespace {

constexpr std::string_view kTarget = "murmel::lifecycle";
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;

long long whole_ms(std::chrono::nanoseconds d) { return duration_cast<Millis>(d).count(); }

// One-message channel between a step's thread and the waiting exit sequence.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StepOutcome> message;
};

}  // namespace

BoundedStep BoundedStep::bounded(QuitStep step, std::function<void()> job) {
  using std::chrono::milliseconds;
  switch (step) {
    case QuitStep::PillOrderOut: return {milliseconds(100), "pill_order_out", std::move(job), true, false};
    case QuitStep::MeetingStop: return {milliseconds(30000), "meeting_stop", std::move(job), false, true};
    case QuitStep::AsrDrain: return {milliseconds(1000), "asr_drain", std::move(job), false, false};
    case QuitStep::AwaitTake: return {milliseconds(700), "await_take", std::move(job), false, false};
    case QuitStep::RestoreOutput: return {milliseconds(200), "restore_output", std::move(job), false, false};
    case QuitStep::DbCheckpoint: return {milliseconds(300), "db_checkpoint", std::move(job), false, false};
  }
  return {};
}

std::string TeardownReport::log_line() const {
  std::string parts;
  for (const auto& s : steps) {
    if (!parts.empty()) parts.push_back(' ');
    const char* suffix = s.outcome == StepOutcome::TimedOut  ? "(timeout)"
                         : s.outcome == StepOutcome::Skipped ? "(skipped)"
                         : s.outcome == StepOutcome::Panicked ? "(panic)"
                                                              : "";
    parts += fmt::format("{}={}ms{}", s.name, whole_ms(s.elapsed), suffix);
  }
  return fmt::format("exit teardown {}ms: {}", whole_ms(total), parts);
}

TeardownReport run_bounded(std::vector<BoundedStep> steps, std::chrono::nanoseconds budget) {
  TeardownReport report;
  const auto start = Clock::now();
  std::chrono::nanoseconds exempt_time{0};
  for (auto& step : steps) {
    const auto step_start = Clock::now();
    auto counted = std::max(std::chrono::nanoseconds(0), (step_start - start) - exempt_time);
    auto remaining = std::max(std::chrono::nanoseconds(0), budget - counted);
    StepOutcome outcome = StepOutcome::Done;
    if (remaining.count() == 0 && !step.exempt) {
      base::logging::warn(kTarget, "exit: {} skipped — quit budget spent", step.name);
      report.steps.push_back({std::chrono::nanoseconds(0), step.name, StepOutcome::Skipped});
      continue;
    }
    if (step.inline_step) {
      try {
        step.job();
      } catch (...) {
        outcome = StepOutcome::Panicked;
      }
    } else {
      auto limit = step.exempt ? step.deadline : std::min(remaining, step.deadline);
      auto channel = std::make_shared<Channel>();
      try {
        std::thread([channel, job = std::move(step.job), name = step.name]() mutable {
          base::set_current_thread_name("murmel-exit-" + name);
          StepOutcome result = StepOutcome::Done;
          try {
            job();
          } catch (...) {
            // A job that throws closes the channel without a completion message.
            result = StepOutcome::Panicked;
          }
          std::lock_guard lk(channel->mu);
          channel->message = result;
          channel->cv.notify_all();
        }).detach();
        std::unique_lock lk(channel->mu);
        if (channel->cv.wait_for(lk, limit, [&] { return channel->message.has_value(); })) {
          outcome = *channel->message;
        } else {
          outcome = StepOutcome::TimedOut;
          base::logging::warn(kTarget, "exit: {} missed its {}ms deadline — skipped", step.name, whole_ms(limit));
        }
      } catch (const std::system_error& e) {
        base::logging::warn(kTarget, "exit: {} could not start a thread: {}", step.name, e.what());
        outcome = StepOutcome::Skipped;
      }
    }
    auto elapsed = Clock::now() - step_start;
    if (step.exempt) exempt_time += elapsed;
    report.steps.push_back({elapsed, step.name, outcome});
  }
  report.total = Clock::now() - start;
  return report;
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void await_take(const std::function<bool()>& busy, Millis limit) {
  if (!busy()) return;
  const auto first = Clock::now();
  while (busy()) {
    if (Clock::now() - first >= limit) {
      base::logging::warn(kTarget, "exit: dictation still in flight after {}ms — quitting anyway", limit.count());
      return;
    }
    std::this_thread::sleep_for(Millis(10));
  }
}

bool HideHintGate::note_hide(const std::filesystem::path& root) {
  std::error_code ec;
  if (std::filesystem::exists(root / ".hide-hint-shown", ec)) return false;
  pending_.store(true);
  return true;
}

bool HideHintGate::claim(const std::filesystem::path& root) {
  auto marker = root / ".hide-hint-shown";
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) return false;
  if (!pending_.exchange(false)) return false;
  if (auto r = base::fsutil::write_file_atomic(marker, "1\n"); !r)
    base::logging::warn(kTarget, "hide hint: could not record {}: {}", marker.string(), r.error());
  return true;
}

}  // namespace app::lifecycle
