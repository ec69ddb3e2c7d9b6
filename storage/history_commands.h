#pragma once
// What the history page and the tray can do with the dictation history: list and
// search it, delete one entry, erase everything (refused while something records),
// export it as JSON Lines, copy or paste an entry, and act on the newest entry.
//
// The commands take their arguments as the dispatcher has decoded them from the page's
// JSON (an optional argument that was missing or null arrives as none) and answer the
// JSON the page gets, or one error sentence.
// Text delivery, the erase service, the live recording state and the background
// worker pool belong to other subsystems and come in through the seams below.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/db.h"
#include "storage/history.h"

namespace storage::history {

inline constexpr std::string_view kLogTarget = "murmel::storage::history";
// Page size when the page names none.
inline constexpr std::int64_t kDefaultPageSize = 200;
inline constexpr std::string_view kRefuseWhileDictating = "Finish or cancel the current dictation first, then clear.";
inline constexpr std::string_view kRefuseWhileMeeting = "Stop the meeting recording first, then clear.";

// ---- seams ----

// The result of delivering text into the focused application.
struct PasteOutcome {
  std::string message;
  bool success = false;
};

// Clipboard and paste into the focused application.
class TextDelivery {
 public:
  virtual ~TextDelivery() = default;
  // Puts `text` on the clipboard; the error is "clipboard write: ...".
  virtual std::expected<void, std::string> copy_text(std::string_view text) = 0;
  // The same, run on the main thread and waited for a bounded time.
  virtual std::expected<void, std::string> copy_text_sequenced(std::string_view text) = 0;
  // Delivers `text` into the focused application as a paste. May block.
  virtual PasteOutcome insert_take(std::string_view text) = 0;
};

// What an erase removed from disk.
struct EraseReport {
  std::uint64_t files_removed = 0;
  std::uint64_t bytes_removed = 0;
  std::uint64_t failed = 0;
};
// {"filesRemoved", "bytesRemoved", "failed"}.
nlohmann::json to_json(const EraseReport& r);

// Erases stored data and the files that belong to it.
class EraseService {
 public:
  virtual ~EraseService() = default;
  // The dictation history with its kept audio.
  virtual std::expected<EraseReport, std::string> clear_history_everywhere() = 0;
  // Every kept recording; the history stays.
  virtual std::expected<EraseReport, std::string> delete_all_recordings() = 0;
};

// Whether anything is being recorded right now. Each answer reads one flag under its
// own lock.
class LiveState {
 public:
  virtual ~LiveState() = default;
  virtual bool dictation_recording() const = 0;
  virtual bool dictation_busy() const = 0;  // a take is being processed
  virtual bool meeting_recording() const = 0;
};

// Starts `task` on the blocking worker pool without waiting for it.
using Spawn = std::function<void(std::function<void()>)>;

// ---- commands ----

// → array of entries, newest first: the `limit` (kDefaultPageSize when none) newest
// matching `query`, after `before` when given.
std::expected<nlohmann::json, std::string> get_history(db::Database& db, std::optional<std::string> query,
                                                       std::optional<std::int64_t> limit,
                                                       const std::optional<db::HistoryCursor>& before);
// → null. An id no entry holds succeeds.
std::expected<nlohmann::json, std::string> delete_entry(db::Database& db, std::string_view id);

// The refusal sentence while a dictation records or is processed, or a meeting
// records; none when an erase may run.
std::optional<std::string> refuse_erase_while_live(const LiveState& live);
// → the erase report, unless refused, failed, or some files could not be removed.
std::expected<nlohmann::json, std::string> clear_history(const LiveState& live, EraseService& erase);
std::expected<nlohmann::json, std::string> delete_all_recordings(const LiveState& live, EraseService& erase);

// Writes every entry, oldest first, one compact JSON object a line, to
// `<data_root>/export-transcripts-<local YYYYmmdd-HHMMSS of now>.jsonl`, through a
// hidden ".part" file that is synced before it takes the final name. → {path, count}.
std::expected<nlohmann::json, std::string> export_history(db::Database& db, const std::filesystem::path& data_root,
                                                          std::chrono::system_clock::time_point now);

// → null.
std::expected<nlohmann::json, std::string> copy_entry(TextDelivery& delivery, std::string_view text);
// → the paste's message. Blocks while the paste runs: the caller runs it on the
// blocking worker pool.
std::expected<nlohmann::json, std::string> paste_entry(TextDelivery& delivery, std::string_view text);

// ---- actions on the newest entry (tray menu, global shortcuts) ----
// They answer nothing; store failures, an empty history and failed deliveries are
// log lines only.

// The newest entry's text, or none (logged with `label`).
std::optional<std::string> last_transcript_text(db::Database& db, std::string_view label);
void copy_last_transcript(db::Database& db, std::shared_ptr<TextDelivery> delivery, const Spawn& spawn);
void paste_last_transcript(db::Database& db, std::shared_ptr<TextDelivery> delivery, const Spawn& spawn);
// Pastes the newest entry's text from before the cleanup ("undo ai edit") when it
// differs from the text.
void paste_raw_last_transcript(db::Database& db, std::shared_ptr<TextDelivery> delivery, const Spawn& spawn);

}  // namespace storage::history
