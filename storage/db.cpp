#include "storage/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/logging.h"
#include "storage/schema.h"
#include "storage/scratchpad_fold.h"

namespace storage::db {

namespace {

constexpr std::string_view kPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA secure_delete = ON;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA mmap_size = 268435456;"
    "PRAGMA wal_autocheckpoint = 400;";

bool is_damage(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

OpenError step_error(std::string_view context, int code, const std::string& message) {
  return OpenError{is_damage(code) ? OpenError::Kind::Corrupt : OpenError::Kind::Other,
                   fmt::format("{}: {}", context, message)};
}

// The store holds transcripts: a new file is made private before SQLite creates it
// with its default mode (its -wal and -shm files take the main file's mode).
void precreate_private(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:") ||
      path.find('\0') != std::string::npos)  // refused by the open that follows
    return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

std::string quarantine_stamp() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t subsec = ns < 0 ? 0 : ns % 1'000'000'000;
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("{}-{:09}", buf, subsec);
}

void quarantine(const std::filesystem::path& path) {
  const std::string stamp = quarantine_stamp();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path from = path.string() + suffix;
    std::error_code ec;
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::path to = from.string() + ".corrupt-" + stamp;
    std::filesystem::rename(from, to, ec);
    if (ec)
      base::logging::warn(kLogTarget, "quarantine {} failed: {}", from.string(), ec.message());
    else
      base::logging::warn(kLogTarget, "quarantined {}", from.string());
  }
}

}  // namespace

std::expected<std::shared_ptr<Database>, std::string> Database::open(std::filesystem::path path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  auto first = open_inner(path.string());
  if (first) return *first;
  if (first.error().kind == OpenError::Kind::Other) return std::unexpected(first.error().message);

  base::logging::error(kLogTarget, "DB corrupt ({}); quarantining and recreating", first.error().message);
  quarantine(path);
  auto second = open_inner(path.string());
  if (!second) return std::unexpected(second.error().message);
  return *second;
}

std::expected<std::shared_ptr<Database>, OpenError> Database::open_inner(const std::string& path) {
  precreate_private(path);
  auto opened = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                           SQLITE_OPEN_NOMUTEX);
  if (!opened) return std::unexpected(step_error("sqlite open", opened.error().code, opened.error().message));
  Connection conn = std::move(*opened);
  // SQLite quietly opens a file it may not write read-only. Such a store would open
  // fine and then fail every write, losing each dictation as it is stored; it is an
  // open failure like any other, and not damage (the file is left where it is).
  if (sqlite3_db_readonly(conn.raw(), "main") == 1)
    return std::unexpected(OpenError{OpenError::Kind::Other, "sqlite open: the database file is read-only"});

  auto fail = [&](std::string_view context, const std::string& message) {
    return std::unexpected(step_error(context, conn.last_error_code(), message));
  };

  if (auto r = conn.exec(kPragmas); !r) return fail("pragma", r.error());

  auto check = conn.query_row("PRAGMA quick_check", [](const Statement& r) { return r.text(0); });
  if (!check) return fail("quick_check", check.error());
  if (*check != "ok")
    return std::unexpected(OpenError{OpenError::Kind::Corrupt, fmt::format("integrity check failed: {}", *check)});

  if (auto r = schema::apply_base(conn); !r) return fail("schema", r.error());
  if (auto r = schema::migrate(conn); !r) return fail("migrate", r.error());
  if (auto r = fold_legacy_scratchpad(conn); !r) return fail("scratchpad fold", r.error());
  schema::apply_late_additions(conn);
  schema::seed_and_prune_dictionary(conn);

  auto db = std::make_shared<Database>(Token{}, std::move(conn));
  if (auto r = db->recompute_daily_stats(); !r)
    base::logging::warn(kLogTarget, "daily_stats recompute on open: {}", r.error());
  return db;
}

void Database::checkpoint() {
  std::lock_guard lock(mu_);
  if (poisoned_) return;
  if (auto r = conn_.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r)
    base::logging::warn(kLogTarget, "wal_checkpoint failed: {}", r.error());
}

bool Database::is_persistent() {
  std::lock_guard lock(mu_);
  const char* name = sqlite3_db_filename(conn_.raw(), "main");
  if (!name) return false;
  std::string_view n(name);
  return !n.empty() && n != ":memory:";
}

}  // namespace storage::db
