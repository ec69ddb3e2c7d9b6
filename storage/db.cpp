#include "storage/db.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fsutil.h"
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
bool is_plain_path(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:") &&
         path.find('\0') == std::string::npos;  // refused by the open that follows
}

void precreate_private(const std::string& path) {
  if (!is_plain_path(path)) return;
  // Never waits on a pipe under the name, never creates through a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) ::close(fd);
}

// `path` as an SQLite URI that opens it read-only without locks or a journal of its own:
// looking must not change another application's file, not even its -shm.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f)
      uri += fmt::format("%{:02X}", c);
    else
      uri.push_back(static_cast<char>(c));
  }
  return uri + "?mode=ro&immutable=1";
}

// The tables, full-text shadow tables included, that a store of this version holds,
// and the legacy ones an earlier version left (folded away on open).
const std::set<std::string>& known_tables() {
  static const std::set<std::string>& names = *[] {
    auto* out = new std::set<std::string>{"scratchpad"};
    auto conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX);
    if (!conn || !schema::apply_base(*conn)) return out;
    for (int v = 1; v <= schema::kVersion; ++v) (void)conn->exec(schema::migration_sql(v));
    schema::apply_late_additions(*conn);
    if (auto st = conn->prepare("SELECT name FROM sqlite_master WHERE type = 'table'"))
      while (auto row = st->step()) {
        if (!*row) break;
        out->insert(st->text(0));
      }
    return out;
  }();
  return names;
}

// What the file at `path` holds, read without writing a byte. A file SQLite cannot read
// as a database answers nothing here: the open that follows reports it as damage.
std::optional<OpenError> refuse_before_writing(const std::string& path) {
  if (!is_plain_path(path)) return std::nullopt;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  auto conn = Connection::open(immutable_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::nullopt;
  auto app_id = conn->query_row("PRAGMA application_id", [](const Statement& r) { return r.int64(0); });
  auto version = conn->query_row("PRAGMA user_version", [](const Statement& r) { return r.int64(0); });
  if (!app_id || !version) return std::nullopt;
  const bool marked_ours = *app_id == kApplicationId;
  if (*app_id != 0 && !marked_ours)
    return OpenError{OpenError::Kind::Foreign,
                     fmt::format("it is another application's database: its application id is {}", *app_id)};
  if (!marked_ours) {
    // Stores made before the mark carry none: they are ours when every table is.
    auto st = conn->prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "ORDER BY name");
    if (!st) return std::nullopt;
    std::vector<std::string> unknown;
    while (auto row = st->step()) {
      if (!*row) break;
      if (!known_tables().contains(st->text(0))) unknown.push_back(st->text(0));
    }
    // A damaged store may show tables it never had: damage is told apart first, and is
    // the open's to report.
    if (!unknown.empty()) {
      auto check = conn->query_row("PRAGMA quick_check", [](const Statement& r) { return r.text(0); });
      if (!check || *check != "ok") return std::nullopt;
      if (unknown.size() > 3) unknown.resize(3);
      return OpenError{OpenError::Kind::Foreign,
                       fmt::format("it is another application's database: it holds the table{} {}",
                                   unknown.size() == 1 ? "" : "s", fmt::join(unknown, ", "))};
    }
  }
  if (*version > schema::kVersion)
    return OpenError{OpenError::Kind::Newer,
                     fmt::format("it was written by a newer version of Murmel (store version {}; this version knows up "
                                 "to {}) and is left as it is: open it with that version",
                                 *version, schema::kVersion)};
  return std::nullopt;
}

// Moves what is not a store of ours aside, its -wal and -shm beside it under the same
// new name, so it stays whole and a fresh store can start at `path`.
std::expected<std::filesystem::path, std::string> set_aside_not_ours(const std::filesystem::path& path) {
  auto kept = base::fsutil::set_aside(path, ".not-murmel");
  if (!kept) return kept;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string from = path.string() + suffix;
    const std::string to = kept->string() + suffix;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT)
      base::logging::warn(kLogTarget, "could not move {} beside {}: {}", from, to, std::strerror(errno));
  }
  return kept;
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

std::expected<std::shared_ptr<Database>, std::string> Database::open(std::filesystem::path path,
                                                                     std::string* notice) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // A pipe, a device or a link under the store's name is never opened: a pipe would hold
  // start-up until a writer came, and a link would write wherever it points. A folder
  // stays: it fails the open like any file that cannot be written.
  auto set_aside = [&](const std::string& why) -> std::expected<void, std::string> {
    auto kept = set_aside_not_ours(path);
    if (!kept) return std::unexpected(fmt::format("{} is not a Murmel store ({}); {}", path.string(), why, kept.error()));
    base::logging::warn(kLogTarget, "{} is not a Murmel store ({}); kept it unchanged as {} and starting a new store",
                        path.string(), why, kept->string());
    if (notice)
      *notice = fmt::format(
          "The file where Murmel keeps its history was not a Murmel store ({}). Murmel kept it unchanged as {} and "
          "started a new, empty history.",
          why, kept->string());
    return {};
  };
  if (auto odd = base::fsutil::odd_kind(path))
    if (auto r = set_aside(fmt::format("it is {}", *odd)); !r) return std::unexpected(r.error());
  auto first = open_inner(path.string());
  if (first) return *first;
  if (first.error().kind == OpenError::Kind::Foreign) {
    if (auto r = set_aside(first.error().message); !r) return std::unexpected(r.error());
    first = open_inner(path.string());
    if (first) return *first;
  }
  if (first.error().kind != OpenError::Kind::Corrupt) return std::unexpected(first.error().message);

  base::logging::error(kLogTarget, "DB corrupt ({}); quarantining and recreating", first.error().message);
  quarantine(path);
  auto second = open_inner(path.string());
  if (!second) return std::unexpected(second.error().message);
  return *second;
}

std::expected<std::shared_ptr<Database>, OpenError> Database::open_inner(const std::string& path) {
  if (auto refusal = refuse_before_writing(path)) return std::unexpected(std::move(*refusal));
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
  // The mark that tells this store from another application's database.
  (void)conn.exec(fmt::format("PRAGMA application_id = {};", kApplicationId));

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
  if (poisoned_ || !conn_) return;
  if (auto r = conn_.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r)
    base::logging::warn(kLogTarget, "wal_checkpoint failed: {}", r.error());
}

void Database::close() {
  std::lock_guard lock(mu_);
  conn_ = Connection{};
}

bool Database::is_persistent() {
  std::lock_guard lock(mu_);
  if (!conn_) return false;
  const char* name = sqlite3_db_filename(conn_.raw(), "main");
  if (!name) return false;
  std::string_view n(name);
  return !n.empty() && n != ":memory:";
}

}  // namespace storage::db
