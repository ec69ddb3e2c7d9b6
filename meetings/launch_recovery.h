#pragma once
// At launch, after the transcription pipeline is running: meetings a crash cut short
// are recovered from their capture journals, then every meeting left in a state only a
// running process can leave is moved to one the user can act on, and those whose audio
// is still on disk are queued for transcription again.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meetings/journal_types.h"
#include "storage/meeting_types.h"

namespace storage::db { class Database; }

namespace meetings::meeting_control {

inline constexpr std::string_view kRecoveredError =
    "Murmel closed while this meeting was recording; the audio was recovered at the next launch";
inline constexpr std::string_view kAudioRemovedError = "The audio for this meeting was removed before it was transcribed.";

struct AdoptedMeeting {
  std::string id;
  std::string state;  // "transcribing" or "partial"
  bool operator==(const AdoptedMeeting&) const = default;
};

struct ReconciledMeeting {
  std::string id;
  std::string before;
  std::string after;
  bool operator==(const ReconciledMeeting&) const = default;
};

// Finalizes the journals no live process holds and adopts each into a meeting row.
// Nothing is done with a database that only lives in memory.
std::vector<AdoptedMeeting> recover_crashed_meetings_at_launch(storage::db::Database& db,
                                                               const std::filesystem::path& meetings_folder);
std::vector<AdoptedMeeting> adopt_recovered_meetings(storage::db::Database& db,
                                                     const std::vector<meetings::FinalizedMeeting>& journals);

// A meeting found "summarizing" with no notes job running: partial with its own error
// text when it has one, partial when a transcript part failed, complete otherwise.
std::pair<storage::meetings::MeetingState, std::optional<std::string>> state_after_stale_summarizing(
    const std::optional<std::string>& error, bool part_failed);

struct ReconcileHooks {
  // Queues a meeting for transcription.
  std::function<void(const std::string& id)> queue;
  // Whether the transcription ledger of the meeting records a failed part.
  std::function<bool(const std::filesystem::path& meetings_folder, const std::string& id)> part_failed;
};
std::vector<ReconciledMeeting> reconcile_stranded_meetings(storage::db::Database& db,
                                                           const std::filesystem::path& meetings_folder,
                                                           const ReconcileHooks& hooks);

}  // namespace meetings::meeting_control
