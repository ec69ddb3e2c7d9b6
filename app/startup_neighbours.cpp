#include "app/startup_neighbours.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace startup_neighbours {

std::size_t sweep_stale_wavs(const std::filesystem::path&) { return 0; }

std::expected<std::unique_ptr<Database>, std::string> Database::open_inner(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(msg);
  }
  // Touch the file so a damaged or foreign file is found now, not at the first write.
  char* err = nullptr;
  if (sqlite3_exec(db, "PRAGMA user_version;", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    sqlite3_close(db);
    return std::unexpected(msg);
  }
  return std::unique_ptr<Database>(new Database(db, path != ":memory:"));
}

std::expected<std::unique_ptr<Database>, std::string> Database::open(const std::filesystem::path& path) {
  return open_inner(path.string());
}

Database::~Database() { sqlite3_close(db_); }

void Database::checkpoint() { sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); }

std::expected<std::size_t, std::string> migrate_json_if_needed(Database&, const std::filesystem::path&) { return 0; }

std::size_t recover_dictation(Database&, const std::filesystem::path&) { return 0; }
std::size_t crash_ingest(Database&, const std::filesystem::path&, const std::filesystem::path&) { return 0; }

}  // namespace startup_neighbours
