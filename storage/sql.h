#pragma once
// A thin RAII layer over the SQLite C interface: one connection, prepared statements
// with bound parameters, and transactions that roll back unless committed.
//
// Every failure is the SQLite layer's own error text. The connection also keeps the
// primary result code of its latest failure, because opening the store must tell a
// damaged file (SQLITE_CORRUPT, SQLITE_NOTADB) from every other failure.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace storage::db {

// The sentence a single-row query gives when it finds nothing.
inline constexpr std::string_view kNoRows = "Query returned no rows";

class Connection;

class Statement {
 public:
  Statement() = default;

  // Binds the arguments to the parameters ?1, ?2, ... in order. Accepts integers,
  // booleans (0/1), doubles, text, nullptr (NULL) and std::optional of those.
  template <typename... Args>
  std::expected<void, std::string> bind(Args&&... args) {
    int index = 0;
    std::expected<void, std::string> result;
    ((result = result ? bind_one(++index, std::forward<Args>(args)) : result), ...);
    return result;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  std::expected<bool, std::string> step();
  // Steps until done, for statements without result rows.
  std::expected<void, std::string> run();
  // Makes the statement ready to run again; the bound values stay.
  void reset();

  // Column readers of the current row (index from 0). They follow SQLite's own type
  // conversions; NULL reads as 0, 0.0 or "" unless an optional is asked for.
  bool is_null(int col) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL, for readers
  // that must refuse a value of the wrong type instead of converting it.
  int type(int col) const;
  // The column's name in the result, for error texts.
  std::string name(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::optional<double> opt_real(int col) const;

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}

  std::expected<void, std::string> check_bind(int rc);
  std::expected<void, std::string> bind_one(int index, std::nullptr_t);
  std::expected<void, std::string> bind_one(int index, std::int64_t v);
  std::expected<void, std::string> bind_one(int index, double v);
  std::expected<void, std::string> bind_one(int index, std::string_view v);
  std::expected<void, std::string> bind_one(int index, bool v) {
    return bind_one(index, static_cast<std::int64_t>(v ? 1 : 0));
  }
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  std::expected<void, std::string> bind_one(int index, T v) {
    return bind_one(index, static_cast<std::int64_t>(v));
  }
  std::expected<void, std::string> bind_one(int index, const std::string& v) {
    return bind_one(index, std::string_view(v));
  }
  std::expected<void, std::string> bind_one(int index, const char* v) {
    return bind_one(index, std::string_view(v));
  }
  template <typename T>
  std::expected<void, std::string> bind_one(int index, const std::optional<T>& v) {
    if (!v) return bind_one(index, nullptr);
    return bind_one(index, *v);
  }

  Connection* conn_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

class Connection {
 public:
  Connection() = default;

  struct OpenFailure {
    int code = 0;  // primary result code
    std::string message;
  };
  // Opens `path` with `flags` (SQLITE_OPEN_*). The text must not hold a NUL character.
  static std::expected<Connection, OpenFailure> open(std::string_view path, int flags);

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_.get(); }

  // Runs a batch of statements separated by semicolons; result rows are dropped.
  std::expected<void, std::string> exec(std::string_view sql);
  std::expected<Statement, std::string> prepare(std::string_view sql);

  // Prepares, binds and runs one statement; answers the number of rows it changed.
  template <typename... Args>
  std::expected<std::int64_t, std::string> execute(std::string_view sql, Args&&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(std::forward<Args>(args)...); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return changes();
  }

  // Runs a query expected to give at least one row and maps its first row with
  // `map(const Statement&)`; no row gives kNoRows.
  template <typename Map, typename... Args>
  auto query_row(std::string_view sql, Map&& map, Args&&... args)
      -> std::expected<std::invoke_result_t<Map, const Statement&>, std::string> {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(std::forward<Args>(args)...); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(fail(0, std::string(kNoRows)));
    return map(std::as_const(*st));
  }

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // Primary result code of the latest failure reported through this connection (0 for
  // failures of this layer itself, such as kNoRows).
  int last_error_code() const { return last_error_code_; }

  // Records a failure: its primary result code and text. Answers the text.
  std::string fail(int code, std::string message);
  // The failure the connection reports for `rc` (SQLite's message for it).
  std::string fail_with_sqlite(int rc);

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
  int last_error_code_ = 0;
};

// A transaction that rolls back when it goes out of scope uncommitted.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static std::expected<Transaction, std::string> begin(Connection& conn, Kind kind = Kind::Deferred);

  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  std::expected<void, std::string> commit();
  Connection& conn() { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Runs `body(Connection&)`, which answers std::expected<T, std::string>, inside one
// transaction: committed when the body succeeds, rolled back when it fails.
template <typename Body>
auto in_transaction(Connection& conn, Body&& body, Transaction::Kind kind = Transaction::Kind::Deferred)
    -> std::invoke_result_t<Body, Connection&> {
  using R = std::invoke_result_t<Body, Connection&>;
  auto tx = Transaction::begin(conn, kind);
  if (!tx) return R(std::unexpect, tx.error());
  R result = body(conn);
  if (!result) return result;
  if (auto c = tx->commit(); !c) return R(std::unexpect, c.error());
  return result;
}

}  // namespace storage::db
