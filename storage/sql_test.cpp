#include "storage/sql.h"

#include <gtest/gtest.h>

#include <optional>

namespace storage::db {
namespace {

Connection memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(SqlTest, BoundValuesRoundTripExactly) {
  auto c = memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t (a, b, c, d, e, f, g)").has_value());
  const std::string with_nul("x\0y", 3);  // bound by length, never cut at the NUL
  std::optional<std::int64_t> none;
  std::optional<std::string> some = "opt";
  auto n = c.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", 7, std::int64_t{1} << 40, 2.5, true,
                     with_nul, none, some);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 1);
  auto row = c.query_row("SELECT a, b, c, d, e, f, g FROM t", [](const Statement& r) {
    EXPECT_EQ(r.int64(0), 7);
    EXPECT_EQ(r.int64(1), std::int64_t{1} << 40);
    EXPECT_EQ(r.real(2), 2.5);
    EXPECT_EQ(r.int64(3), 1);
    EXPECT_EQ(r.text(4), std::string("x\0y", 3));
    EXPECT_EQ(r.opt_int64(5), std::nullopt);
    EXPECT_TRUE(r.is_null(5));
    EXPECT_EQ(r.opt_text(6), "opt");
    return true;
  });
  EXPECT_TRUE(row.has_value());
}

TEST(SqlTest, FailuresCarrySqliteTextAndCode) {
  auto c = memory();
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
  EXPECT_EQ(c.last_error_code(), SQLITE_ERROR);

  auto extra = c.execute("SELECT ?1", 1, 2);  // more values than parameters
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(c.last_error_code(), SQLITE_RANGE);

  auto none = c.query_row("SELECT 1 WHERE 0", [](const Statement& r) { return r.int64(0); });
  EXPECT_EQ(none.error(), kNoRows);
  EXPECT_EQ(c.last_error_code(), 0);
}

TEST(SqlTest, UncommittedTransactionRollsBack) {
  auto c = memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t (a)").has_value());
  {
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)").has_value());
  }
  {
    auto tx = Transaction::begin(c, Transaction::Kind::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  auto values = c.query_row("SELECT group_concat(a) FROM t", [](const Statement& r) { return r.text(0); });
  EXPECT_EQ(values, "2");
  EXPECT_TRUE(sqlite3_get_autocommit(c.raw()));
}

}  // namespace
}  // namespace storage::db
