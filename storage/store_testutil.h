#pragma once
// Shared by the store's tests: direct connections to store files (to build fixtures and
// read back what the handle wrote) and a fixed local time zone.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/db.h"
#include "tests/testkit/testkit.h"

namespace storage::db::testing {

// A plain connection to a store file, outside any Database handle.
inline Connection raw_connection(const std::filesystem::path& path) {
  auto c = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value()) << c.error().message;
  (void)c->exec("PRAGMA synchronous = OFF");  // fixtures need no durability; keeps tests fast
  return std::move(*c);
}

inline std::int64_t scalar(Connection& c, const std::string& sql) {
  auto v = c.query_row(sql, [](const Statement& r) { return r.int64(0); });
  EXPECT_TRUE(v.has_value()) << sql << ": " << v.error();
  return v.value_or(-1);
}

inline std::string text_value(Connection& c, const std::string& sql) {
  auto v = c.query_row(sql, [](const Statement& r) { return r.text(0); });
  EXPECT_TRUE(v.has_value()) << sql << ": " << v.error();
  return v.value_or("");
}

// Runs one statement through the handle's lock.
template <typename... Args>
std::expected<std::int64_t, std::string> exec_on(Database& db, const std::string& sql, Args&&... args) {
  return db.with_conn([&](Connection& c) { return c.execute(sql, args...); });
}

inline std::int64_t scalar_on(Database& db, const std::string& sql) {
  auto v = db.with_conn([&](Connection& c) { return c.query_row(sql, [](const Statement& r) { return r.int64(0); }); });
  EXPECT_TRUE(v.has_value()) << sql << ": " << v.error();
  return v.value_or(-1);
}

inline std::shared_ptr<Database> open_ok(const std::filesystem::path& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db.has_value()) << db.error();
  return db.value_or(nullptr);
}

inline std::shared_ptr<Database> open_memory() {
  auto db = Database::open_inner(":memory:");
  EXPECT_TRUE(db.has_value()) << db.error().message;
  return db.value_or(nullptr);
}

// Sets TZ for the life of the object (POSIX rule strings need no time-zone data).
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) : env_("TZ", tz) { tzset(); }

 private:
  // Declared first so it runs last, after env_ has put the old TZ back.
  struct Reload {
    ~Reload() { tzset(); }
  } reload_;
  testkit::ScopedEnv env_;
};

}  // namespace storage::db::testing
