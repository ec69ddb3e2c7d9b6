#pragma once
// The notes job runner: meeting notes are written one meeting at a time on one
// background thread, "tv-summary", from a first-in-first-out queue keyed by meeting id.
// A job can be cancelled or restarted, waits while the application is busy, and every
// change of a job is published as a NotesStatus to one observer. The runner knows
// nothing of meetings or models: it drives a NotesBackend.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "meeting_notes/cancel_token.h"

namespace meeting_notes {

// In this order; the first three are "in flight".
enum class NotesPhase { notes_queued, preparing_notes, summarizing, notes_ready, notes_failed, notes_cancelled };
// "notes_queued", "preparing_notes", "summarizing", "notes_ready", "notes_failed", "notes_cancelled".
std::string_view phase_text(NotesPhase phase);
bool in_flight(NotesPhase phase);

struct NotesStatus {
  std::string id;
  NotesPhase phase = NotesPhase::notes_queued;
  std::uint8_t percent = 0;
  std::optional<std::string> reason;
  // {"id", "phase", "percent", "reason" (null when none)} in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const NotesStatus&) const = default;
};

// Why a job failed; `plain` is the user's sentence.
struct NotesError {
  enum class Kind { Offline, NoSpace, Checksum, Incomplete, Http, CannotStart, Other, Cancelled };
  Kind kind = Kind::Other;
  std::string text;          // NoSpace and Other
  std::uint16_t status = 0;  // Http

  static NotesError offline() { return {Kind::Offline, {}, 0}; }
  static NotesError no_space(std::string text) { return {Kind::NoSpace, std::move(text), 0}; }
  static NotesError checksum() { return {Kind::Checksum, {}, 0}; }
  static NotesError incomplete() { return {Kind::Incomplete, {}, 0}; }
  static NotesError http(std::uint16_t status) { return {Kind::Http, {}, status}; }
  static NotesError cannot_start() { return {Kind::CannotStart, {}, 0}; }
  static NotesError other(std::string text) { return {Kind::Other, std::move(text), 0}; }
  static NotesError cancelled() { return {Kind::Cancelled, {}, 0}; }

  std::string plain() const;
  bool operator==(const NotesError&) const = default;
};

// What the worker asks of the application. All of it runs on the worker thread.
class NotesBackend {
 public:
  virtual ~NotesBackend() = default;
  // The notes model is on this machine; nothing needs fetching.
  virtual bool model_ready() = 0;
  // Makes the notes model available, reporting percent 0..100 and honouring `cancel`.
  virtual std::expected<void, NotesError> fetch_model(const std::function<void(std::uint8_t)>& progress,
                                                      const CancelToken& cancel) = 0;
  // Writes and stores the meeting's notes.
  virtual std::expected<void, NotesError> summarize(const std::string& meeting_id, const CancelToken& cancel) = 0;
  // A short reason why notes must wait right now, or none.
  virtual std::optional<std::string> defer_reason() = 0;
  // The longest wait between two defer_reason checks.
  virtual std::chrono::milliseconds idle_tick() { return std::chrono::seconds(15); }
};

// Told every status as it is recorded, one at a time and in the order recorded. It may
// read the jobs (status, statuses, is_busy) but not change them.
using StatusObserver = std::function<void(const NotesStatus&)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// A job deferred this long runs anyway.
inline constexpr std::chrono::seconds kDeferCap{1800};

class SummaryJobs {
 public:
  // Starts the worker; the error is "could not start the notes worker: {os error}".
  // `clock` measures how long a job has been held back (the steady clock by default).
  static std::expected<std::shared_ptr<SummaryJobs>, std::string> spawn(std::shared_ptr<NotesBackend> backend,
                                                                        StatusObserver observer,
                                                                        SteadyClock clock = {});
  // Stops the worker once its current job returns (the application never does this).
  ~SummaryJobs();
  SummaryJobs(const SummaryJobs&) = delete;
  SummaryJobs& operator=(const SummaryJobs&) = delete;

  // False when the id is running or queued; otherwise queued at the back.
  bool submit(const std::string& meeting_id);
  // For a meeting whose transcript was just (re)written: a queued job stays, a running
  // one is cancelled and queued again when it ends, anything else is submitted.
  bool submit_new_transcript(const std::string& meeting_id);
  // True when the job was running (it ends cancelled) or was taken out of the queue.
  bool cancel(const std::string& meeting_id);
  std::optional<NotesStatus> status(const std::string& meeting_id) const;
  std::vector<NotesStatus> statuses() const;
  bool is_busy(const std::string& meeting_id) const;
  // Waits while the id is running or queued, at most `timeout`; the last status.
  std::optional<NotesStatus> wait_for(const std::string& meeting_id, std::chrono::milliseconds timeout) const;

  struct Inner;

 private:
  explicit SummaryJobs(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace meeting_notes
