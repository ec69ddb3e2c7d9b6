#include "meeting_notes/notes_commands.h"

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "meeting_notes/notes_ledger.h"
#include "storage/meetings_store.h"
#include "base/text.h"

namespace meeting_notes {

namespace {
constexpr std::string_view kTarget = "murmel::notes::commands";

bool blank(const std::optional<std::string>& s) {
  return !s || base::text::trim(*s).empty();
}

storage::db::Instant now() {
  return std::chrono::system_clock::now();
}
}  // namespace

nlohmann::json notes_backlog(storage::db::Database& db, const std::filesystem::path& ledger_path,
                             const SummaryJobs* jobs) {
  const auto ledger = NotesLedger::load_or_create(ledger_path, now());
  const auto plan = plan_resume(meetings_needing_notes(db), ledger);
  std::size_t count = 0;
  for (const auto& id : plan.backlog) {
    const auto status = jobs ? jobs->status(id) : std::nullopt;
    if (!status || status->phase == NotesPhase::notes_cancelled) ++count;
  }
  return {{"count", count}, {"offer", ledger.backlog == BacklogChoice::pending && count > 0}};
}

void dismiss_notes_backlog(const std::filesystem::path& ledger_path) {
  NotesLedger::update(ledger_path, now(), [](NotesLedger& l) { l.backlog = BacklogChoice::dismissed; });
}

std::expected<std::size_t, std::string> summarize_notes_backlog(storage::db::Database& db,
                                                                const std::filesystem::path& ledger_path,
                                                                SummaryJobs* jobs) {
  const auto needing = meetings_needing_notes(db);
  // The backlog is the one seen before the switch: once accepted, every meeting is due.
  const auto before = NotesLedger::update(ledger_path, now(), [](NotesLedger& l) { l.backlog = BacklogChoice::accepted; });
  const auto plan = plan_resume(needing, before);
  if (!jobs) return std::unexpected(std::string(kWorkerNotRunning));
  std::size_t queued = 0;
  for (const auto& id : plan.backlog) queued += jobs->submit(id) ? 1 : 0;
  return queued;
}

nlohmann::json list_notes_jobs(const SummaryJobs* jobs) {
  auto out = nlohmann::json::array();
  if (jobs)
    for (const auto& s : jobs->statuses()) out.push_back(nlohmann::json::parse(s.to_json().dump()));
  return out;
}

std::expected<std::string, std::string> summarize_meeting(storage::db::Database& db,
                                                          const std::filesystem::path& ledger, SummaryJobs* jobs,
                                                          const std::string& meeting_id,
                                                          std::chrono::milliseconds wait) {
  if (!jobs) return std::unexpected(std::string(kWorkerNotRunning));
  NotesLedger::set_cancelled(ledger, meeting_id, false);
  (void)jobs->submit(meeting_id);  // a run already under way is waited for just the same
  const auto status = jobs->wait_for(meeting_id, wait);
  if (!status) return std::unexpected(std::string("the notes for this meeting did not start"));
  switch (status->phase) {
    case NotesPhase::notes_ready: {
      const auto meeting = storage::db::get_meeting(db, meeting_id);
      if (!meeting) return std::unexpected(meeting.error());
      if (!*meeting || !(*meeting)->summary) return std::unexpected(std::string("that meeting is no longer here"));
      return *(*meeting)->summary;
    }
    case NotesPhase::notes_failed:
      // A blank reason would show the user an empty error.
      return std::unexpected(blank(status->reason) ? std::string("the notes failed") : *status->reason);
    case NotesPhase::notes_cancelled: return std::unexpected(std::string("the notes were cancelled"));
    default: return std::unexpected(std::string("the notes are still being written"));
  }
}

std::expected<bool, std::string> retry_meeting_summary(const std::filesystem::path& ledger, SummaryJobs* jobs,
                                                       const std::string& meeting_id) {
  if (!jobs) return std::unexpected(std::string(kWorkerNotRunning));
  NotesLedger::set_cancelled(ledger, meeting_id, false);
  return jobs->submit(meeting_id);
}

bool cancel_meeting_summary(const std::filesystem::path& ledger, SummaryJobs* jobs, const std::string& meeting_id) {
  const bool in_flight = jobs && jobs->cancel(meeting_id);
  NotesLedger::set_cancelled(ledger, meeting_id, true);
  base::logging::info(kTarget, "summary: cancel requested for meeting {} (in flight: {})", meeting_id, in_flight);
  return in_flight;
}

std::pair<storage::meetings::MeetingState, std::optional<std::string>> state_after_stale_summarizing(
    const std::optional<std::string>& error, bool part_failed) {
  if (!blank(error)) return {storage::meetings::MeetingState::partial, error};
  if (part_failed) return {storage::meetings::MeetingState::partial, std::string(kPartNotTranscribed)};
  return {storage::meetings::MeetingState::complete, error};
}

void resume_pending_summaries(storage::db::Database& db, const std::filesystem::path& ledger_path, SummaryJobs* jobs,
                              const std::function<bool(const std::string&)>& part_failed) {
  // 1. Meetings a crash left "summarizing" go back to where a Retry can pick them up.
  if (const auto meetings = storage::db::list_meetings(db, 500, std::nullopt)) {
    for (const auto& m : *meetings) {
      if (m.state != "summarizing") continue;
      const auto status = jobs ? jobs->status(m.id) : std::nullopt;
      if (status && in_flight(status->phase)) continue;
      const auto [state, error] = state_after_stale_summarizing(m.error, part_failed(m.id));
      if (storage::db::set_meeting_state(db, m.id, state, error))
        base::logging::info(kTarget, "summary: meeting {} was left 'summarizing' by a crash — reset for Retry", m.id);
    }
  }
  // 2. The notes that were due are queued again; past meetings wait for the banner.
  const auto ledger = NotesLedger::load_or_create(ledger_path, now());
  const auto plan = plan_resume(meetings_needing_notes(db), ledger);
  if (!plan.backlog.empty())
    base::logging::info(kTarget, "summary: {} past meeting(s) wait for the backlog banner", plan.backlog.size());
  if (!jobs) return;
  for (const auto& id : plan.resume)
    if (jobs->submit(id)) base::logging::info(kTarget, "summary: resuming the summary of meeting {}", id);
}

}  // namespace meeting_notes
