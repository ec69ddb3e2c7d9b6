#pragma once
// What a dictation take leaves behind when it does not end normally, so the user can
// recover it: the text decoded so far of a long take (`take_chunks`, so a retry resumes
// instead of replaying), and a row per failed, cancelled or interrupted take pointing at
// its kept clip (`failed_dictations`). A successful retry turns the row into a history
// entry, merged into the entry the same take may already have. Also the two small
// writes on history entries: the user's rating and the cleanup stages that ran.
//
// Nothing here touches files: callers own the clips and delete the paths answered.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db.h"
#include "storage/history.h"

namespace storage::db {

inline constexpr std::string_view kRecoveryGone = "That recovery clip is no longer in the list";

struct FailedDictation {
  std::string id;
  std::string wav_path;
  double speech_seconds = 0;
  std::string error;
  std::optional<std::string> source_app;
  Instant created_at{};
  std::optional<std::string> take_id;
  std::optional<std::string> partial_text;  // gathered from the take's chunks on every read
  std::optional<std::string> attempt_text;
};
// The nine keys "id", "wavPath", "speechSeconds", "error", "sourceApp", "createdAt",
// "takeId", "partialText", "attemptText"; absent values null, createdAt ending in "Z".
nlohmann::ordered_json to_json(const FailedDictation& f);

// The columns map_failed_dictation reads, in its order.
inline constexpr std::string_view kFailedColumns =
    "id, wav_path, COALESCE(speech_seconds,0), error, source_app, created_at, take_id, attempt_text";
std::expected<FailedDictation, std::string> map_failed_dictation(const Statement& row);
// Fills each record's partial text: its take's chunk texts in chunk order, each trimmed,
// blanks dropped, joined by single spaces; none when nothing is left.
std::expected<void, std::string> fill_partial_text(Connection& c, std::vector<FailedDictation>& records);

// Stores (or replaces) one chunk's text and where in the take's audio it ends; the first
// write's time stays.
std::expected<void, std::string> record_take_chunk(Database& db, std::string_view take_id, std::int64_t chunk_index,
                                                   std::string_view text, std::int64_t end_sample);
std::expected<std::int64_t, std::string> clear_take_chunks(Database& db, std::string_view take_id);
// Removes every chunk of each take that has a chunk older than `cutoff`; answers how
// many takes went. A chunk whose time does not read is never old.
std::expected<std::int64_t, std::string> purge_take_chunks(Database& db, Instant cutoff);
// Where decoding resumes: the furthest chunk end, 0 without chunks.
std::expected<std::int64_t, std::string> take_resume_sample(Database& db, std::string_view take_id);

// Stores a failed take stamped now. A store failure means no row was written (so the
// caller may drop the clip); once the row is in, the answer is success, even when the
// partial text could not be gathered.
std::expected<FailedDictation, std::string> record_failed_dictation_for_take(
    Database& db, const std::filesystem::path& wav, std::string_view error, std::optional<std::string> source_app,
    std::optional<std::string> take_id, double speech_seconds);
std::expected<std::optional<FailedDictation>, std::string> get_failed_dictation(Database& db, std::string_view id);
// Newest first.
std::expected<std::vector<FailedDictation>, std::string> list_failed_dictations(Database& db);
// Removes the row and its take's chunks; answers its clip path, none for an unknown id.
std::expected<std::optional<std::string>, std::string> delete_failed_dictation(Database& db, std::string_view id);
// Removes the rows older than `cutoff` with their chunks; answers their clip paths.
std::expected<std::vector<std::string>, std::string> purge_failed_dictations(Database& db, Instant cutoff);
// Records a failed retry; an absent attempt text keeps the stored one.
std::expected<void, std::string> note_failed_retry(Database& db, std::string_view id, std::string_view error,
                                                   const std::optional<std::string>& attempt_text);

// The words of a text as the merge compares them: pieces between white space, only
// their letters and digits, fully lower-cased; empty pieces dropped.
std::vector<std::string> comparison_words(std::string_view text);
// Folds a re-decoded take (`fresh`) into its saved history entry: none when the saved
// entry (or, after a user edit, its pre-edit text) already holds the fresh words in
// order; the fresh text in place of the saved one when it covers everything saved;
// otherwise the two appended with a blank line between.
std::optional<TranscriptEntry> merge_take_texts(const TranscriptEntry& saved,
                                                const std::optional<std::string>& pre_edit_text,
                                                const TranscriptEntry& fresh);
// Turns a failed take into a history entry in one transaction: merged into the entry
// its take already has, or stored as a new one with the failed take's time and
// application; the failed row goes. Asked again after success, answers the saved entry
// and writes nothing. Then rebuilds the day statistics (a failure there is logged).
std::expected<TranscriptEntry, std::string> convert_failed_dictation(Database& db, std::string_view id,
                                                                     std::string_view text, std::string_view backend,
                                                                     std::optional<std::string> raw_text,
                                                                     double asr_seconds);

// Stores the sign of the rating: 1, -1, or NULL for none or 0. Unknown ids are no error.
std::expected<void, std::string> set_take_feedback(Database& db, std::string_view entry_id,
                                                   std::optional<std::int64_t> feedback);
std::expected<void, std::string> set_take_formatting(Database& db, std::string_view entry_id,
                                                     std::string_view stages,
                                                     const std::optional<std::string>& polish_skip_reason);

}  // namespace storage::db
