#pragma once
// The one store handle: a single SQLite connection behind one lock, shared by every
// subsystem that keeps data.
//
// Every operation takes the lock for its whole run and never calls another locking
// operation while holding it (the lock is not re-entrant). When code inside a locked
// section throws, the handle is marked poisoned for the rest of the process: the
// connection may be mid-way through something, so every later operation that reports
// errors fails with kPoisoned and touches nothing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/crash_events.h"
#include "storage/dt.h"
#include "storage/sql.h"

namespace storage::db {

inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view kClosed = "the store is closed: Murmel is quitting";
inline constexpr std::string_view kFileName = "tamrel_zuzez.db";
inline constexpr std::string_view kLogTarget = "murmel::storage::db";

// One point of a usage series: a local date "YYYY-MM-DD" with its words and sessions.
struct DayCount {
  std::string date;
  std::int64_t words = 0;
  std::int64_t sessions = 0;
  friend bool operator==(const DayCount&, const DayCount&) = default;
};
// {"date", "words", "sessions"}, in this order.
nlohmann::ordered_json to_json(const DayCount& d);

// The longest daily series a caller can ask for: ten years and a bit.
inline constexpr std::int64_t kMaxSeriesDays = 3660;

// The store's mark in the file header (SQLite's application_id): "MRML".
inline constexpr std::int32_t kApplicationId = 0x4D524D4C;

// Why Database::open_inner failed: a damaged file (set aside and recreated by
// Database::open), a file that is not a store of ours (another application's database,
// never written: set aside and replaced by Database::open), a store of a newer version
// (never written nor migrated down: refused), or anything else (returned as it is).
struct OpenError {
  enum class Kind { Corrupt, Foreign, Newer, Other };
  Kind kind = Kind::Other;
  std::string message;
};

class Database {
  struct Token {};

 public:
  Database(Token, Connection conn) : conn_(std::move(conn)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) the store at `path`: creates the parent folders,
  // prepares the store, and when the file is damaged moves it and its "-wal"/"-shm"
  // companions aside as "<name>.corrupt-<YYYYmmdd-HHMMSS-nnnnnnnnn>" and starts a
  // fresh store at the same path. Another application's database, or a pipe, a device
  // or a link under the name, is moved aside unchanged as "<name>.not-murmel" (".2", …
  // when taken) and a fresh store starts; `notice`, when given, then receives the
  // sentence that tells the person. A store of a newer version is refused and left as
  // it is. Errors are sentences.
  static std::expected<std::shared_ptr<Database>, std::string> open(std::filesystem::path path,
                                                                     std::string* notice = nullptr);

  // Opens and prepares one connection on a file path or ":memory:": pragmas, integrity
  // check, schema, migrations, legacy fold, late columns, dictionary upkeep and the
  // statistics rebuild. A file that is not ours, or a newer store, is refused before
  // anything is written to it. Never renames or deletes files.
  static std::expected<std::shared_ptr<Database>, OpenError> open_inner(const std::string& path);

  // Runs `f(Connection&)` under the lock. `f` answers std::expected<T, std::string>;
  // a poisoned handle answers kPoisoned without running it. An exception thrown by `f`
  // poisons the handle and goes on to the caller.
  template <typename F>
  auto with_conn(F&& f) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    std::lock_guard lock(mu_);
    if (poisoned_) return R(std::unexpect, std::string(kPoisoned));
    if (!conn_) return R(std::unexpect, std::string(kClosed));
    try {
      return std::invoke(std::forward<F>(f), conn_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // with_conn with `f` inside one deferred transaction, rolled back when `f` fails.
  template <typename F>
  auto with_transaction(F&& f) -> std::invoke_result_t<F, Connection&> {
    return with_conn([&](Connection& c) { return in_transaction(c, std::forward<F>(f)); });
  }

  // Folds the write-ahead log into the main file and truncates it; failures are logged.
  // Does nothing once the handle is poisoned.
  void checkpoint();
  // True for a store backed by a file, false for the in-memory fallback. Answers even
  // when the handle is poisoned.
  bool is_persistent();
  // Closes the connection for the process's end, so SQLite folds its write-ahead log
  // in and removes the "-wal" and "-shm" files. Every later operation fails with
  // kClosed (or gives its empty answer).
  void close();

  // ---- small named values ----
  // The value of `key`; none when missing, when the store fails or when poisoned.
  std::optional<std::string> setting_get(std::string_view key);
  std::expected<void, std::string> setting_set(std::string_view key, std::string_view value);

  // ---- crash events ----
  // Stores a crash record; false when the same evidence (same id, or same kind, source
  // file and time) is already stored.
  std::expected<bool, std::string> record_crash_event(const CrashEvent& e);
  // The newest `limit` records, newest first.
  std::expected<std::vector<CrashEvent>, std::string> list_crash_events(std::int64_t limit);
  // Marks every record seen; answers how many changed.
  std::expected<std::int64_t, std::string> acknowledge_crash_events();
  // Deletes every record; answers how many went.
  std::expected<std::int64_t, std::string> clear_crash_events();

  // ---- daily statistics ----
  // Rebuilds every day's row from the transcripts, by local date.
  std::expected<void, std::string> recompute_daily_stats();
  // Rebuilds the one local day that holds `t`; falls back to the full rebuild when that
  // day's bounds cannot be told (a local midnight the zone skips).
  std::expected<void, std::string> recompute_daily_stats_for(Instant t);
  // Words over all transcripts; 0 on any failure.
  std::int64_t total_words();
  // One entry per local date of the last `days` days (limited to 1..kMaxSeriesDays),
  // oldest first, today last; days without a row count zero.
  std::expected<std::vector<DayCount>, std::string> daily_series(std::int64_t days);

  // ---- kept recordings ----
  // Forgets every failed take, every take chunk and every meeting's audio paths in one
  // transaction, then truncates the write-ahead log. Answers the paths the rows named
  // (failed-take clips first, then meeting tracks, microphone before system) so the
  // caller can delete the files; nothing on disk is touched here.
  std::expected<std::vector<std::filesystem::path>, std::string> forget_all_recordings();
  // Every meeting's audio paths that are set, microphone before system. Changes nothing.
  std::expected<std::vector<std::filesystem::path>, std::string> meeting_audio_paths();

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_; never cleared
  Connection conn_;
};

}  // namespace storage::db
