#pragma once
// The notes ledger, "notes-jobs.json" in the data root: when automatic notes began
// (meetings that started earlier are the backlog), the user's answer to the backlog
// banner, and the meetings whose notes the user cancelled. Also the choice of meetings
// that need notes and how they split into those resumed now and the backlog.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"

namespace meeting_notes {

inline constexpr std::string_view kLedgerFile = "notes-jobs.json";

enum class BacklogChoice { pending, accepted, dismissed };
// "pending", "accepted", "dismissed".
std::string_view backlog_text(BacklogChoice choice);

struct NotesLedger {
  storage::db::Instant since{};
  BacklogChoice backlog = BacklogChoice::pending;
  std::vector<std::string> cancelled;

  // Two-space indented {"since", "backlog", "cancelled"}; since in UTC with a "Z".
  std::string to_text() const;
  // All three keys required and none repeated; other keys ignored. None otherwise.
  static std::optional<NotesLedger> parse(std::string_view text);

  // The file's ledger, or a fresh one {now, pending, []} saved at once (a failed save
  // is ignored) when the file is missing, unreadable or damaged.
  static NotesLedger load_or_create(const std::filesystem::path& path, storage::db::Instant now);
  // Written through "notes-jobs.json.tmp", flushed and renamed over the file.
  std::expected<void, std::string> save(const std::filesystem::path& path) const;

  // Loads (or creates), changes and saves the ledger as one step, serialised with every
  // other update in this process; answers the ledger as it was before the change.
  static NotesLedger update(const std::filesystem::path& path, storage::db::Instant now,
                            const std::function<void(NotesLedger&)>& change);
  // Marks or unmarks one meeting as cancelled (never listed twice).
  static void set_cancelled(const std::filesystem::path& path, const std::string& meeting_id, bool cancelled,
                            storage::db::Instant now = std::chrono::system_clock::now());

  bool is_cancelled(std::string_view meeting_id) const;
  // Not cancelled, and started at or after `since` or the backlog was accepted.
  bool writes_automatically(std::string_view meeting_id, storage::db::Instant started_at) const;
  bool operator==(const NotesLedger&) const = default;
};

// A meeting that needs notes.
struct NeedsNotes {
  std::string id;
  storage::db::Instant started_at{};
};

// Of the newest 500 meetings, in that order: complete, partial or summarizing, without
// notes, and with at least one transcript segment not marked as echo. A database error
// gives an empty list (or drops the one meeting).
std::vector<NeedsNotes> meetings_needing_notes(storage::db::Database& db);

struct ResumePlan {
  std::vector<std::string> resume;
  std::vector<std::string> backlog;
};
// Cancelled meetings in neither list; the rest resumed when automatic, else backlog.
ResumePlan plan_resume(const std::vector<NeedsNotes>& meetings, const NotesLedger& ledger);

}  // namespace meeting_notes
