#pragma once
// The dictation history: one row per finished take in `transcripts`, searchable through
// the full-text table `transcripts_fts`, paged newest first with a (created_at, id)
// cursor, walked oldest first for the export.
//
// Each operation takes the store's lock through the handle and holds it for its whole
// run; the day-statistics rebuild that follows a store or a delete takes it anew.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db.h"

namespace storage::db {

// One history entry as the rest of the system sees it.
struct TranscriptEntry {
  std::string id{};
  std::string text{};
  std::string backend{};
  double asr_seconds = 0;
  double speech_seconds = 0;
  std::int64_t pipeline_ms = 0;
  std::int64_t word_count = 0;
  Instant created_at{};
  std::optional<std::string> source_app{};
  std::optional<std::string> raw_text{};
  std::optional<std::string> stages_that_ran{};
  std::optional<std::string> polish_skip_reason{};
  std::optional<std::int64_t> feedback{};
};

// The JSON object the pages, the "transcript" event and the export use: thirteen keys
// in field order, absent values as null, createdAt in UTC ending in "Z".
nlohmann::ordered_json to_json(const TranscriptEntry& e);

// Where a page continues: the createdAt and id of the last entry the caller holds.
struct HistoryCursor {
  Instant created_at{};
  std::string id;
};

// Reads {"createdAt": RFC 3339 with any offset, "id": text}; both are required.
std::expected<HistoryCursor, std::string> cursor_from_json(const nlohmann::json& j);

// What a writer knows of a finished take.
struct NewTranscript {
  std::string text{};
  std::string backend{};
  std::int64_t pipeline_ms = 0;
  std::optional<std::string> source_app{};
  Instant created_at{};
  std::optional<std::string> raw_text{};
  double asr_seconds = 0;
  double speech_seconds = 0;
};

// Builds the entry to store: a fresh id, the word count, raw text defaulting to the
// text when blank, negative (or not-a-number) speech and pipeline times as 0. Touches
// no store.
TranscriptEntry new_transcript_entry(const NewTranscript& t);

// The columns every reader selects, in the order map_transcript reads them.
inline constexpr std::string_view kTranscriptColumns =
    "id, text, backend, asr_seconds, COALESCE(speech_seconds,0), COALESCE(pipeline_ms,0), word_count, "
    "source_app, created_at, raw_text, stages_that_ran, polish_skip_reason, feedback";
// The same columns read from `transcripts` aliased t.
inline constexpr std::string_view kTranscriptColumnsT =
    "t.id, t.text, t.backend, t.asr_seconds, COALESCE(t.speech_seconds,0), COALESCE(t.pipeline_ms,0), "
    "t.word_count, t.source_app, t.created_at, t.raw_text, t.stages_that_ran, t.polish_skip_reason, t.feedback";

// Reads one row of kTranscriptColumns. A NULL where text is required fails the read; an
// unparsable created_at reads as the current time.
std::expected<TranscriptEntry, std::string> map_transcript(const Statement& row);

// Inserts the entry's row on the caller's open transaction (the caller holds the lock).
std::expected<void, std::string> insert_transcript_row_tx(Connection& conn, const TranscriptEntry& e);

// The store of one take on the caller's open transaction: the vocabulary harvest (its
// failure ignored), the row, and the take key when given (a key another row holds fails
// with SQLite's unique-constraint error). Rebuilds no statistics.
std::expected<void, std::string> store_take_tx(Connection& conn, const TranscriptEntry& e,
                                               const std::optional<std::string>& take_key);

// Stores a finished take in one transaction: the vocabulary harvest (its failure
// ignored), the row, and the take key when given. A key another row holds fails the
// whole store and leaves nothing of it. Then rebuilds that day's statistics; a failure
// of the rebuild is only logged.
std::expected<TranscriptEntry, std::string> insert_transcript_for_take(Database& db, const NewTranscript& t,
                                                                       std::optional<std::string> take_key);

// insert_transcript_for_take stamped now, without raw text or take key.
std::expected<TranscriptEntry, std::string> insert_transcript(Database& db, std::string text, std::string backend,
                                                              std::int64_t pipeline_ms,
                                                              std::optional<std::string> source_app,
                                                              double asr_seconds, double speech_seconds);

// One page, newest first (created_at, then id, both descending), after `cursor` when
// given. A non-blank query searches the full-text index for entries holding a word that
// starts with each query word; when that statement fails for any reason the page comes
// from a plain substring match instead. A negative limit gives an empty page.
std::expected<std::vector<TranscriptEntry>, std::string> list_transcripts_page(
    Database& db, std::int64_t limit, std::optional<std::string_view> query,
    const std::optional<HistoryCursor>& cursor);

// Calls `visit` with every entry, oldest first, holding the lock for the whole walk;
// one row is in memory at a time. Answers how many entries were visited; a failing
// visitor ends the walk with its sentence unchanged.
using TranscriptVisitor = std::function<std::expected<void, std::string>(const TranscriptEntry&)>;
std::expected<std::size_t, std::string> for_each_transcript(Database& db, const TranscriptVisitor& visit);

// Removes one entry (an unknown id succeeds) and rebuilds its day's statistics. A
// rebuild failure is logged: the entry is gone either way.
std::expected<void, std::string> delete_transcript(Database& db, std::string_view id);

// Erases the whole dictation history with the day statistics, take chunks, failed
// dictations and the harvested words nobody curated; answers the audio paths of the
// failed dictations so the caller can remove the files. The index rebuild, VACUUM and
// checkpoints that follow the commit are logged when they fail: the rows are gone by
// then, so the paths are answered all the same.
std::expected<std::vector<std::filesystem::path>, std::string> clear_transcripts(Database& db);

}  // namespace storage::db
