#pragma once
// What start-up calls in subsystems that are not built yet, each answering as a
// subsystem with nothing to do would. Each is replaced by the real one when its
// subsystem lands.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

struct sqlite3;

namespace startup_neighbours {

// Stale voice WAVs removed from the recordings folder.
std::size_t sweep_stale_wavs(const std::filesystem::path& recordings);

// The database handle start-up shares with the rest of the application.
class Database {
 public:
  static std::expected<std::unique_ptr<Database>, std::string> open(const std::filesystem::path& path);
  static std::expected<std::unique_ptr<Database>, std::string> open_inner(const std::string& path);
  ~Database();
  bool is_persistent() const { return persistent_; }
  // Folds the write-ahead log back into the main file and truncates it.
  void checkpoint();

 private:
  Database(sqlite3* db, bool persistent) : db_(db), persistent_(persistent) {}
  sqlite3* db_;
  bool persistent_;
};

// Imports the legacy history file into the database; the count imported.
std::expected<std::size_t, std::string> migrate_json_if_needed(Database& db, const std::filesystem::path& root);

// Interrupted dictations turned into failed-take rows.
std::size_t recover_dictation(Database& db, const std::filesystem::path& recovery);
// Crash reports of earlier runs recorded.
std::size_t crash_ingest(Database& db, const std::filesystem::path& home, const std::filesystem::path& logs);

}  // namespace startup_neighbours
