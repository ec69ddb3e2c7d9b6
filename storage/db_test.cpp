#include "storage/db.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using testing::exec_on;
using testing::open_ok;
using testing::raw_connection;
using testing::scalar_on;

std::string pragma_text(Database& db, const std::string& name) {
  auto v = db.with_conn([&](Connection& c) {
    return c.query_row("PRAGMA " + name, [](const Statement& r) { return r.text(0); });
  });
  EXPECT_TRUE(v.has_value());
  return v.value_or("");
}

std::vector<std::string> quarantined_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `body` as a user who cannot write a read-only file: tests may run as root, and
// root writes any file. The folder is handed to that user (nobody) first, and `body`
// runs in a child process that drops root for good. Answers `body`'s answer ("" for
// success) or why it could not run.
std::string as_unprivileged(const std::filesystem::path& folder, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (::lchown(e.path().c_str(), kNobody, kNogroup) != 0) return "could not hand over " + e.path().string();
  if (::chown(folder.c_str(), kNobody, kNogroup) != 0) return "could not hand over " + folder.string();
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(out[0]);
    std::string answer = "could not drop root";
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNogroup) == 0 && ::setuid(kNobody) == 0) answer = body();
    for (std::string_view rest = answer; !rest.empty();) {
      const ssize_t n = ::write(out[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the unprivileged child did not finish";
  return answer;
}

TEST(DatabaseTest, NewFileIsPreparedMigratedAndPrivate) {
  testkit::TempDir dir;
  const auto path = dir / "nested" / "deeper" / "tamrel_zuzez.db";  // missing folders are created
  base::logging::ScopedCapture logs;
  auto db = open_ok(path);
  ASSERT_TRUE(db);

  EXPECT_EQ(pragma_text(*db, "user_version"), "9");
  EXPECT_EQ(pragma_text(*db, "journal_mode"), "wal");
  EXPECT_EQ(pragma_text(*db, "busy_timeout"), "5000");
  EXPECT_EQ(pragma_text(*db, "synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma_text(*db, "foreign_keys"), "1");
  EXPECT_EQ(pragma_text(*db, "secure_delete"), "1");
  EXPECT_EQ(pragma_text(*db, "temp_store"), "2");  // MEMORY
  EXPECT_EQ(pragma_text(*db, "mmap_size"), "268435456");
  EXPECT_EQ(pragma_text(*db, "wal_autocheckpoint"), "400");

  EXPECT_EQ(logs.count("applying DB migration"), 9);
  for (int v = 1; v <= 9; ++v) EXPECT_EQ(logs.count(fmt::format("applying DB migration {}", v)), 1) << v;

  EXPECT_TRUE(db->is_persistent());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path.string() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST(DatabaseTest, MemoryStoreHasTheFullSchemaAndIsNotPersistent) {
  auto db = testing::open_memory();
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->is_persistent());
  EXPECT_EQ(pragma_text(*db, "user_version"), "9");
  auto r = exec_on(*db, "INSERT INTO transcripts (id, text, created_at, take_key) VALUES ('a', 'x', 'now', 'k')");
  EXPECT_TRUE(r.has_value()) << r.error();
}

TEST(DatabaseTest, OpenFailuresThatAreNotDamageAreReturnedAsTheyAre) {
  testkit::TempDir dir;
  testkit::write_text(dir / "plainfile", "x");
  auto blocked = Database::open(dir / "plainfile" / "sub" / "tamrel_zuzez.db");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), std::make_error_code(std::errc::not_a_directory).message());

  auto nul = Database::open_inner((dir / "a").string() + std::string(1, '\0') + "b.db");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, OpenError::Kind::Other);
  EXPECT_EQ(nul.error().message, "sqlite open: path contains a NUL character");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));  // nothing opened or created under the cut name
}

TEST(DatabaseTest, AReadOnlyFileIsAnOpenFailureThatIsNotQuarantined) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  ASSERT_TRUE(open_ok(path));  // a complete store, closed again
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);

  const std::string outcome = as_unprivileged(dir.path(), [&]() -> std::string {
    auto inner = Database::open_inner(path.string());
    if (inner) return "a read-only file opened as a store";
    if (inner.error().kind != OpenError::Kind::Other) return "a read-only file counted as damage";
    auto opened = Database::open(path);
    if (opened) return "a read-only file opened as a store";
    if (opened.error() != "sqlite open: the database file is read-only") return "error: " + opened.error();
    if (!quarantined_files(dir.path()).empty()) return "the read-only file was quarantined";
    return "";
  });
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(DatabaseTest, GarbageFileIsQuarantinedAndReplaced) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  const std::string garbage(8192, 'G');
  testkit::write_text(path, garbage);

  auto inner = Database::open_inner(path.string());
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().kind, OpenError::Kind::Corrupt);
  EXPECT_EQ(inner.error().message, "pragma: file is not a database");
  EXPECT_TRUE(quarantined_files(dir.path()).empty());  // open_inner never moves files

  base::logging::ScopedCapture logs;
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(logs.contains("DB corrupt (pragma: file is not a database); quarantining and recreating"));
  EXPECT_EQ(logs.count("quarantined "), 1);  // the companions did not exist: no line for them
  EXPECT_EQ(logs.count("failed"), 0);

  auto moved = quarantined_files(dir.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(std::regex_match(moved[0], std::regex(R"(tamrel_zuzez\.db\.corrupt-\d{8}-\d{6}-\d{9})"))) << moved[0];
  EXPECT_EQ(testkit::read_text(dir / moved[0]), garbage);
  EXPECT_TRUE(logs.contains("quarantined " + path.string()));

  EXPECT_EQ(pragma_text(*db, "user_version"), "9");
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM dictionary WHERE source = 'seed'"), 9);
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM transcripts"), 0);
}

// A store whose b-trees are sound but whose rows break a declared constraint: the
// quick check answers with a description instead of "ok".
void write_store_failing_quick_check(const std::filesystem::path& path) {
  auto c = raw_connection(path);
  ASSERT_TRUE(c.exec("CREATE TABLE x(a); INSERT INTO x VALUES (NULL); PRAGMA writable_schema = ON;"
                     "UPDATE sqlite_master SET sql = 'CREATE TABLE x(a NOT NULL)' WHERE name = 'x';")
                  .has_value());
}

TEST(DatabaseTest, StoreFailingQuickCheckIsQuarantined) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  write_store_failing_quick_check(path);

  auto inner = Database::open_inner(path.string());
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().kind, OpenError::Kind::Corrupt);
  EXPECT_EQ(inner.error().message, "integrity check failed: NULL value in x.a");

  base::logging::ScopedCapture logs;
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(logs.contains("DB corrupt (integrity check failed: NULL value in x.a)"));
  auto moved = quarantined_files(dir.path());
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved[0].substr(0, 24), "tamrel_zuzez.db.corrupt-");
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'x'"), 0);  // a fresh store
  EXPECT_EQ(pragma_text(*db, "user_version"), "9");
}

TEST(DatabaseTest, DamagedStoreMovesItsCompanionsUnderOneStamp) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  write_store_failing_quick_check(path);
  // Another connection (a second process, the headless meeting mode) keeps the log and
  // its index alive while the damaged store is set aside.
  auto holder = raw_connection(path);
  ASSERT_TRUE(holder.exec("PRAGMA journal_mode = WAL; CREATE TABLE y(b); INSERT INTO y VALUES (1);").has_value());
  ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));

  base::logging::ScopedCapture logs;
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(logs.count("quarantined "), 3);

  auto moved = quarantined_files(dir.path());
  ASSERT_EQ(moved.size(), 3u);
  const std::string stamp = moved[0].substr(moved[0].find(".corrupt-") + 9);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{8}-\d{6}-\d{9})"))) << stamp;
  EXPECT_THAT(moved, ::testing::ElementsAre("tamrel_zuzez.db-shm.corrupt-" + stamp,
                                            "tamrel_zuzez.db-wal.corrupt-" + stamp,
                                            "tamrel_zuzez.db.corrupt-" + stamp));
  EXPECT_GT(std::filesystem::file_size(dir / ("tamrel_zuzez.db-wal.corrupt-" + stamp)), 0u);
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('x', 'y')"), 0);  // a fresh store
  EXPECT_EQ(pragma_text(*db, "user_version"), "9");
}

TEST(DatabaseTest, PoisonedHandleRefusesEverythingForGood) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->setting_set("k", "v").has_value());
  ASSERT_GT(std::filesystem::file_size(path.string() + "-wal"), 0u);

  EXPECT_THROW(db->with_conn([](Connection&) -> std::expected<void, std::string> {
    throw std::runtime_error("failure inside the lock");
  }),
               std::runtime_error);

  EXPECT_EQ(db->setting_set("k", "w").error(), kPoisoned);
  EXPECT_EQ(db->setting_get("k"), std::nullopt);
  EXPECT_EQ(db->list_crash_events(50).error(), kPoisoned);
  EXPECT_EQ(db->acknowledge_crash_events().error(), kPoisoned);
  EXPECT_EQ(db->recompute_daily_stats().error(), kPoisoned);
  EXPECT_EQ(db->total_words(), 0);
  EXPECT_TRUE(db->is_persistent());  // still answers

  const auto wal_before = std::filesystem::file_size(path.string() + "-wal");
  db->checkpoint();  // skipped
  EXPECT_EQ(std::filesystem::file_size(path.string() + "-wal"), wal_before);
  EXPECT_EQ(db->setting_set("k", "x").error(), kPoisoned);  // the mark stays
}

TEST(DatabaseTest, CheckpointEmptiesTheLog) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->setting_set("k", "v").has_value());
  ASSERT_GT(std::filesystem::file_size(path.string() + "-wal"), 0u);
  db->checkpoint();
  EXPECT_EQ(std::filesystem::file_size(path.string() + "-wal"), 0u);
  EXPECT_EQ(db->setting_get("k"), "v");
}

TEST(DatabaseTest, TransactionsRollBackWhenTheBodyFails) {
  auto db = testing::open_memory();
  ASSERT_TRUE(db);
  auto failed = db->with_transaction([](Connection& c) -> std::expected<void, std::string> {
    if (auto r = c.execute("INSERT INTO settings_kv (key, value) VALUES ('a', '1')"); !r) return std::unexpected(r.error());
    return std::unexpected(std::string("changed my mind"));
  });
  EXPECT_EQ(failed.error(), "changed my mind");
  EXPECT_EQ(db->setting_get("a"), std::nullopt);

  // A failing statement inside reports SQLite's text and leaves nothing behind either.
  auto conflict = db->with_transaction([](Connection& c) {
    (void)c.execute("INSERT INTO settings_kv (key, value) VALUES ('b', '1')");
    return c.execute("INSERT INTO settings_kv (key, value) VALUES ('b', '2')");
  });
  EXPECT_EQ(conflict.error(), "UNIQUE constraint failed: settings_kv.key");
  EXPECT_EQ(db->setting_get("b"), std::nullopt);

  auto none = db->with_conn([](Connection& c) {
    return c.query_row("SELECT value FROM settings_kv WHERE key = ?1", [](const Statement& r) { return r.text(0); },
                       "missing");
  });
  EXPECT_EQ(none.error(), kNoRows);
}

TEST(DatabaseTest, ThreadsShareOneHandle) {
  testkit::TempDir dir;
  auto db = open_ok(dir / "tamrel_zuzez.db");
  ASSERT_TRUE(db);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(db->setting_set(fmt::format("k{}-{}", t, i), "v").has_value());
    });
  threads.clear();
  EXPECT_EQ(testing::scalar_on(*db, "SELECT COUNT(*) FROM settings_kv"), 200);
}

}  // namespace
}  // namespace storage::db

namespace storage::db {
namespace {

std::string bytes_of(const std::filesystem::path& p) { return testkit::read_text(p); }

// Another application's database under the store's name: never written, not even its
// journal mode, kept whole under a new name with its log beside it, and a new store
// starts with a sentence that says so.
TEST(DatabaseTest, AnotherApplicationsDatabaseIsKeptUnchangedAndANewStoreStarts) {
  struct Case {
    const char* name;
    const char* sql;
  } cases[] = {
      {"unknown tables", "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO accounts VALUES(1, 'a');"
                         "PRAGMA user_version = 42;"},
      {"another application id", "CREATE TABLE notes(x); PRAGMA application_id = 1234;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const auto path = dir / "tamrel_zuzez.db";
    {
      auto raw = raw_connection(path);
      ASSERT_TRUE(raw.exec(c.sql)) << c.name;
    }
    const std::string before = bytes_of(path);
    base::logging::ScopedCapture logs;
    std::string notice;
    auto db = Database::open(path, &notice);
    ASSERT_TRUE(db) << db.error();
    const auto kept = dir / "tamrel_zuzez.db.not-murmel";
    EXPECT_EQ(bytes_of(kept), before);
    EXPECT_FALSE(std::filesystem::exists(kept.string() + "-wal"));
    EXPECT_EQ(scalar_on(**db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'transcripts'"), 1);
    EXPECT_EQ(scalar_on(**db, "PRAGMA application_id"), kApplicationId);
    EXPECT_NE(notice.find("was not a Murmel store (it is another application's database"), std::string::npos)
        << notice;
    EXPECT_NE(notice.find("kept it unchanged as " + kept.string()), std::string::npos) << notice;
    EXPECT_FALSE(logs.contains("leaving it alone"));
  }
}

// A store a newer Murmel wrote is refused, byte for byte as it was, with no log or
// shared-memory file made beside it; a store of ours at this version opens as always.
TEST(DatabaseTest, ANewerStoreIsRefusedAndLeftAsItIs) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  {
    auto db = open_ok(path);
    ASSERT_TRUE(exec_on(*db, "PRAGMA user_version = 999"));
    db->close();
  }
  ASSERT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  const std::string before = bytes_of(path);
  auto inner = Database::open_inner(path.string());
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().kind, OpenError::Kind::Newer);
  auto db = Database::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(),
            "it was written by a newer version of Murmel (store version 999; this version knows up to 9) and is left "
            "as it is: open it with that version");
  EXPECT_EQ(bytes_of(path), before);
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(path.string() + suffix)) << suffix;
  // A store made before stores carried the mark still opens as ours.
  {
    auto raw = raw_connection(path);
    ASSERT_TRUE(raw.exec("PRAGMA user_version = 9; PRAGMA application_id = 0;"));
  }
  EXPECT_TRUE(open_ok(path));
}

// A pipe, a link to a device or to nothing under the store's name: moved aside without
// being opened (a pipe would hold the open until a writer came), and a new store starts.
TEST(DatabaseTest, APipeOrALinkUnderTheNameIsSetAsideUnopened) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* kind;
  } cases[] = {
      {"pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "a named pipe"},
      {"device link", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "a symbolic link"},
      {"dangling link", [&] { std::filesystem::create_symlink(dir / "gone.db", path); }, "a symbolic link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::string notice;
    auto db = Database::open(path, &notice);
    ASSERT_TRUE(db) << db.error();
    EXPECT_NE(notice.find(std::string("(it is ") + c.kind + ")"), std::string::npos) << notice;
    (*db)->close();
    const auto kept = dir / (n == 0 ? std::string("tamrel_zuzez.db.not-murmel")
                                    : fmt::format("tamrel_zuzez.db.not-murmel.{}", n + 1));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;
    std::filesystem::remove(path);
    ++n;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.db"));
}

// Closing at exit folds the log in: no -wal or -shm stays, and later calls are refused.
TEST(DatabaseTest, CloseLeavesOnlyTheStoreFile) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  auto db = open_ok(path);
  ASSERT_TRUE(exec_on(*db, "INSERT INTO settings_kv(key, value) VALUES('k', 'v')"));
  db->checkpoint();
  db->close();
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm"));
  EXPECT_EQ(exec_on(*db, "SELECT 1").error(), kClosed);
  EXPECT_FALSE(db->is_persistent());
  db->checkpoint();  // nothing to do, and no harm
  EXPECT_EQ(open_ok(path)->setting_get("k"), "v");
}

}  // namespace
}  // namespace storage::db
