#pragma once
// The one-time import of the history file kept by older versions,
// `<data root>/history/transcripts.json`, into the store.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"

namespace storage::db {

// One entry of the legacy file.
struct LegacyEntry {
  std::string text;
  std::string backend;
  double asr_seconds = 0;
};

// Reads the legacy file's text strictly: an object {"entries": [...]} whose entries are
// objects with "text", "backend" (text) and "asrSeconds" (number); other keys are
// ignored, a missing field or one of these fields given twice is an error, and an array holding the
// values in that order stands for an object. Errors are sentences.
std::expected<std::vector<LegacyEntry>, std::string> parse_legacy_history(std::string_view json_text);

// `<data_root>/history/transcripts.json`, where older versions kept the history.
std::filesystem::path legacy_history_file(const std::filesystem::path& data_root);

// The take key an imported entry is stored under: its place in the legacy file.
std::string legacy_take_key(std::size_t index);

// Imports the legacy history file: each entry becomes a history entry of its own
// (stamped at its store, in file order, under its legacy_take_key); the day statistics
// are rebuilt once at the end and the file is then renamed `transcripts.json.migrated`.
// An entry whose key is already stored (an earlier import was cut short) is skipped.
// Answers how many entries this run stored; a missing file answers 0. The first entry
// that cannot be stored ends the import with its sentence, keeping the entries before
// it and the file in place. A store that lives only in memory is not imported into (the history would
// vanish at exit): that answers 0, logs why, and leaves the file.
std::expected<std::size_t, std::string> migrate_json_if_needed(Database& db, const std::filesystem::path& data_root);

// Start-up's one-time import, for as long as the settings say `legacyJsonMigrated`
// false: runs migrate_json_if_needed and logs its outcome ("migrated {} legacy
// transcripts into SQLite", or "legacy migrate: {}"). Answers whether the attempt is
// settled, so that the caller sets `legacyJsonMigrated` and writes the settings: true
// whatever the import's outcome, false only when the store is in memory and the file
// was left for a start that has the real store.
bool run_legacy_import(Database& db, const std::filesystem::path& data_root);

}  // namespace storage::db
