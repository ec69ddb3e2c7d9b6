#include "storage/sql.h"

namespace storage::db {

// ---- Statement ----

std::expected<void, std::string> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(conn_->fail_with_sqlite(rc));
}

std::expected<void, std::string> Statement::bind_one(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_.get(), index));
}

std::expected<void, std::string> Statement::bind_one(int index, std::int64_t v) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, v));
}

std::expected<void, std::string> Statement::bind_one(int index, double v) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, v));
}

std::expected<void, std::string> Statement::bind_one(int index, std::string_view v) {
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, v.data(), v.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

std::expected<bool, std::string> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->fail_with_sqlite(rc));
}

std::expected<void, std::string> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_.get()); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }

int Statement::type(int col) const { return sqlite3_column_type(stmt_.get(), col); }

std::string Statement::name(int col) const {
  const char* n = sqlite3_column_name(stmt_.get(), col);
  return n ? n : "";
}

std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

double Statement::real(int col) const { return sqlite3_column_double(stmt_.get(), col); }

std::string Statement::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_.get(), col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<double> Statement::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}

// ---- Connection ----

std::expected<Connection, Connection::OpenFailure> Connection::open(std::string_view path, int flags) {
  // SQLite reads the name up to its first NUL: a NUL inside would open another file.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(OpenFailure{SQLITE_CANTOPEN, "path contains a NUL character"});
  Connection conn;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(std::string(path).c_str(), &raw, flags, nullptr);
  conn.db_.reset(raw);  // closed here even when the open failed
  if (rc != SQLITE_OK)
    return std::unexpected(OpenFailure{rc & 0xff, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)});
  sqlite3_extended_result_codes(raw, 0);
  return conn;
}

std::string Connection::fail(int code, std::string message) {
  last_error_code_ = code & 0xff;
  return message;
}

std::string Connection::fail_with_sqlite(int rc) {
  // The connection's message belongs to its latest failed call, which is this one.
  return fail(rc, db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc));
}

std::expected<void, std::string> Connection::exec(std::string_view sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), std::string(sql).c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return std::unexpected(fail(rc, std::move(msg)));
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement st(this, raw);
  if (rc != SQLITE_OK) return std::unexpected(fail_with_sqlite(rc));
  if (!raw) return std::unexpected(fail(0, "statement is empty"));
  return st;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

// ---- Transaction ----

std::expected<Transaction, std::string> Transaction::begin(Connection& conn, Kind kind) {
  auto r = conn.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(&conn);
}

std::expected<void, std::string> Transaction::commit() {
  auto r = conn_->exec("COMMIT");
  if (!r) return r;  // the destructor rolls back what is left
  conn_ = nullptr;
  return {};
}

Transaction::~Transaction() {
  // A failed statement may already have ended the transaction; ROLLBACK then fails
  // harmlessly, and its error must not replace the one the caller reports.
  if (conn_ && !sqlite3_get_autocommit(conn_->raw())) sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace storage::db
