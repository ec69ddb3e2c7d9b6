#pragma once
// What the pages and start-up ask of meeting notes: the backlog banner and the jobs
// list, asking for, retrying and cancelling one meeting's notes, and, at launch, the
// repair of meetings a crash left half-way through their notes and the resumption of
// the notes that were due. A missing runner (`jobs` null) is reported, never started.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "meeting_notes/summary_jobs.h"
#include "storage/db.h"
#include "storage/meeting_types.h"

namespace meeting_notes {

inline constexpr std::string_view kWorkerNotRunning = "the notes worker is not running — restart Murmel";
inline constexpr std::string_view kPartNotTranscribed =
    "Part of this meeting could not be transcribed. The rest of the transcript is here.";
inline constexpr std::chrono::seconds kSummarizeWait{3600};

// {"count": past meetings lacking notes with no job or a cancelled one, "offer": the
// banner is still pending and count > 0}.
nlohmann::json notes_backlog(storage::db::Database& db, const std::filesystem::path& ledger, const SummaryJobs* jobs);
void dismiss_notes_backlog(const std::filesystem::path& ledger);
// Records "accepted" first, then queues the backlog as it was; how many were newly queued.
std::expected<std::size_t, std::string> summarize_notes_backlog(storage::db::Database& db,
                                                                const std::filesystem::path& ledger, SummaryJobs* jobs);
nlohmann::json list_notes_jobs(const SummaryJobs* jobs);

// Queues the meeting (clearing its cancelled mark) and waits for the run's outcome:
// the stored notes, or the sentence for the page.
std::expected<std::string, std::string> summarize_meeting(storage::db::Database& db,
                                                          const std::filesystem::path& ledger, SummaryJobs* jobs,
                                                          const std::string& meeting_id,
                                                          std::chrono::milliseconds wait = kSummarizeWait);
std::expected<bool, std::string> retry_meeting_summary(const std::filesystem::path& ledger, SummaryJobs* jobs,
                                                       const std::string& meeting_id);
// Always leaves the meeting marked cancelled; true when a job was stopped or dequeued.
bool cancel_meeting_summary(const std::filesystem::path& ledger, SummaryJobs* jobs, const std::string& meeting_id);

// The state for a meeting found "summarizing" with no notes job running: partial with
// its own error, partial with the fixed sentence when part of the transcript failed,
// else complete with the error as it was.
std::pair<storage::meetings::MeetingState, std::optional<std::string>> state_after_stale_summarizing(
    const std::optional<std::string>& error, bool part_failed);

// Start-up: repairs stale "summarizing" meetings, then queues the notes that were due.
// `part_failed` tells whether a meeting's transcript had a window that failed.
void resume_pending_summaries(storage::db::Database& db, const std::filesystem::path& ledger, SummaryJobs* jobs,
                              const std::function<bool(const std::string&)>& part_failed);

}  // namespace meeting_notes
