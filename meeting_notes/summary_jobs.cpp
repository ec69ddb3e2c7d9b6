#include "meeting_notes/summary_jobs.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/logging.h"
#include "base/threads.h"

namespace meeting_notes {

namespace {
constexpr std::string_view kTarget = "murmel::notes::jobs";

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace

std::string_view phase_text(NotesPhase phase) {
  switch (phase) {
    case NotesPhase::notes_queued: return "notes_queued";
    case NotesPhase::preparing_notes: return "preparing_notes";
    case NotesPhase::summarizing: return "summarizing";
    case NotesPhase::notes_ready: return "notes_ready";
    case NotesPhase::notes_failed: return "notes_failed";
    case NotesPhase::notes_cancelled: return "notes_cancelled";
  }
  return "notes_failed";
}

bool in_flight(NotesPhase phase) { return phase <= NotesPhase::summarizing; }

nlohmann::ordered_json NotesStatus::to_json() const {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, *this, id);
  j["phase"] = phase_text(phase);
  MURMEL_JSON_FIELDS(j, *this, percent, reason);
  return j;
}

std::string NotesError::plain() const {
  switch (kind) {
    case Kind::Offline: return "Murmel couldn't reach the internet to get the notes model. Try again when online.";
    case Kind::NoSpace: return text;
    case Kind::Checksum: return "the notes model didn't download correctly. Retry to fetch it again.";
    case Kind::Incomplete: return "the notes model download didn't finish. Retry to try again.";
    case Kind::Http: return fmt::format("Download failed (HTTP {}). Retry in a little while.", status);
    case Kind::CannotStart: return "the notes model couldn't start on this computer.";
    case Kind::Other: return text;
    case Kind::Cancelled: return "cancelled";
  }
  return text;
}

struct SummaryJobs::Inner {
  std::shared_ptr<NotesBackend> backend;
  StatusObserver observer;
  SteadyClock clock;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<std::string> pending;
  std::optional<std::pair<std::string, CancelToken>> current;
  std::map<std::string, NotesStatus> statuses;
  std::set<std::string> restart;
  bool stop = false;
  std::thread worker;

  bool queued(const std::string& id) const { return std::find(pending.begin(), pending.end(), id) != pending.end(); }
  bool running(const std::string& id) const { return current && current->first == id; }

  // Held from a status change until the observer has heard it, so the observer hears
  // statuses in the order they were recorded: a submit's "queued" can never reach the
  // pages after the worker's "summarizing". Taken before `mu`, never while holding it.
  std::mutex publish_mu;

  // Makes a change under `mu` (`change` gives the status it leads to, or nothing when
  // there is nothing to publish), records that status, wakes every waiter, then tells
  // the observer outside `mu`. False when nothing was published.
  template <class Change>
  bool publish(Change&& change) {
    std::lock_guard order(publish_mu);
    std::optional<NotesStatus> status;
    {
      std::lock_guard lock(mu);
      status = change();
      if (!status) return false;
      statuses[status->id] = *status;
    }
    cv.notify_all();
    if (observer) observer(*status);
    return true;
  }
  void set(const NotesStatus& status) {
    publish([&] { return std::optional<NotesStatus>(status); });
  }

  static NotesStatus outcome(const std::string& id, NotesPhase phase, std::optional<std::string> reason = {}) {
    return {id, phase, static_cast<std::uint8_t>(phase == NotesPhase::notes_ready ? 100 : 0), std::move(reason)};
  }

  NotesStatus ended_with(const std::string& id, const NotesError& error) {
    if (error.kind == NotesError::Kind::Cancelled) return outcome(id, NotesPhase::notes_cancelled);
    return outcome(id, NotesPhase::notes_failed, error.plain());
  }

  NotesStatus run_job(const std::string& id, const CancelToken& token) {
    if (!backend->model_ready()) {
      set(outcome(id, NotesPhase::preparing_notes));
      std::uint8_t last = 0;
      const auto fetched = backend->fetch_model(
          [&](std::uint8_t p) {
            if (p == last) return;
            last = p;
            set({id, NotesPhase::preparing_notes, p, std::nullopt});
          },
          token);
      if (!fetched) return ended_with(id, fetched.error());
    }
    if (token.is_cancelled()) return outcome(id, NotesPhase::notes_cancelled);

    // Hold the job back while the application is busy, but never for more than the cap.
    const auto started = clock();
    std::optional<std::string> reported;
    std::uint64_t ticks = 0;
    for (;;) {
      const auto reason = backend->defer_reason();
      if (!reason) {
        if (ticks > 0)
          base::logging::info(kTarget, "summary defer_end meeting={} ticks={} waited_ms={}", id, ticks,
                              whole_ms(clock() - started));
        if (token.is_cancelled()) return outcome(id, NotesPhase::notes_cancelled);
        break;
      }
      if (token.is_cancelled()) return outcome(id, NotesPhase::notes_cancelled);
      const auto waited = clock() - started;
      if (std::chrono::duration_cast<std::chrono::seconds>(waited) >= kDeferCap) {
        base::logging::warn(kTarget, "summary defer_cap meeting={} reason={} waited_ms={} — running anyway", id,
                            *reason, whole_ms(waited));
        break;
      }
      if (reason != reported) {
        base::logging::info(kTarget, "summary deferred meeting={} reason={}", id, *reason);
        reported = reason;
      }
      ++ticks;
      std::unique_lock lock(mu);
      if (stop) return outcome(id, NotesPhase::notes_cancelled);
      cv.wait_for(lock, backend->idle_tick());
    }

    set(outcome(id, NotesPhase::summarizing));
    const auto written = backend->summarize(id, token);
    if (written) return outcome(id, NotesPhase::notes_ready);
    if (token.is_cancelled()) return outcome(id, NotesPhase::notes_cancelled);
    return ended_with(id, written.error());
  }

  void loop() {
    base::set_current_thread_name("tv-summary");
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stop || !pending.empty(); });
      if (stop) return;
      const std::string id = pending.front();
      pending.pop_front();
      const CancelToken token;
      current.emplace(id, token);
      lock.unlock();

      NotesStatus result;
      try {
        result = run_job(id, token);
      } catch (...) {
        base::logging::error(kTarget, "summary: the notes job for meeting {} panicked — marked failed", id);
        result = outcome(id, NotesPhase::notes_failed, std::string("internal error"));
      }

      publish([&] {
        current.reset();
        if (restart.erase(id) > 0) {
          pending.push_back(id);
          result = outcome(id, NotesPhase::notes_queued);
        }
        return std::optional<NotesStatus>(result);
      });
    }
  }
};

std::expected<std::shared_ptr<SummaryJobs>, std::string> SummaryJobs::spawn(std::shared_ptr<NotesBackend> backend,
                                                                            StatusObserver observer,
                                                                            SteadyClock clock) {
  auto inner = std::make_shared<Inner>();
  inner->backend = std::move(backend);
  inner->observer = std::move(observer);
  inner->clock = clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); });
  try {
    inner->worker = std::thread([inner = inner.get()] { inner->loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("could not start the notes worker: {}", e.what()));
  }
  return std::shared_ptr<SummaryJobs>(new SummaryJobs(std::move(inner)));
}

SummaryJobs::~SummaryJobs() {
  {
    std::lock_guard lock(inner_->mu);
    inner_->stop = true;
    if (inner_->current) inner_->current->second.cancel();
  }
  inner_->cv.notify_all();
  if (inner_->worker.joinable()) inner_->worker.join();
}

bool SummaryJobs::submit(const std::string& id) {
  // Queued and recorded as queued in one step: the worker cannot take the job before
  // its status says so.
  return inner_->publish([&]() -> std::optional<NotesStatus> {
    if (inner_->running(id) || inner_->queued(id)) return std::nullopt;
    inner_->pending.push_back(id);
    return Inner::outcome(id, NotesPhase::notes_queued);
  });
}

bool SummaryJobs::submit_new_transcript(const std::string& id) {
  {
    std::lock_guard lock(inner_->mu);
    if (inner_->queued(id)) return true;
    if (inner_->running(id)) {
      inner_->current->second.cancel();
      inner_->restart.insert(id);
      base::logging::info(kTarget, "summary: meeting {} got a new transcript mid-notes — notes restart", id);
      return true;
    }
  }
  return submit(id);
}

bool SummaryJobs::cancel(const std::string& id) {
  bool was_running = false;
  // A queued job leaves the queue and is recorded cancelled in one step, so a submit
  // in between cannot be overwritten by this cancel.
  const bool dequeued = inner_->publish([&]() -> std::optional<NotesStatus> {
    if (inner_->running(id)) {
      inner_->current->second.cancel();
      inner_->restart.erase(id);
      was_running = true;
      return std::nullopt;
    }
    if (std::erase(inner_->pending, id) == 0) return std::nullopt;
    return Inner::outcome(id, NotesPhase::notes_cancelled);
  });
  // A held-back job notices the cancel at once rather than at its next tick; the
  // worker publishes its end.
  if (was_running) inner_->cv.notify_all();
  return dequeued || was_running;
}

std::optional<NotesStatus> SummaryJobs::status(const std::string& id) const {
  std::lock_guard lock(inner_->mu);
  const auto it = inner_->statuses.find(id);
  if (it == inner_->statuses.end()) return std::nullopt;
  return it->second;
}

std::vector<NotesStatus> SummaryJobs::statuses() const {
  std::lock_guard lock(inner_->mu);
  std::vector<NotesStatus> out;
  for (const auto& [id, s] : inner_->statuses) out.push_back(s);
  return out;
}

bool SummaryJobs::is_busy(const std::string& id) const {
  std::lock_guard lock(inner_->mu);
  return inner_->running(id) || inner_->queued(id);
}

std::optional<NotesStatus> SummaryJobs::wait_for(const std::string& id, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(inner_->mu);
  while ((inner_->running(id) || inner_->queued(id)) && std::chrono::steady_clock::now() < deadline)
    inner_->cv.wait_until(lock, deadline);
  const auto it = inner_->statuses.find(id);
  if (it == inner_->statuses.end()) return std::nullopt;
  return it->second;
}

}  // namespace meeting_notes
