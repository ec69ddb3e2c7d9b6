#include "storage/typed_row.h"

#include <fmt/format.h>

namespace storage::db::typed {

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

std::string type_error(const Statement& row, int col) {
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(row.type(col)), col, row.name(col));
}

std::expected<std::string, std::string> text(const Statement& row, int col) {
  if (row.type(col) != SQLITE_TEXT) return std::unexpected(type_error(row, col));
  return row.text(col);
}

std::expected<std::optional<std::string>, std::string> opt_text(const Statement& row, int col) {
  if (row.is_null(col)) return std::nullopt;
  return text(row, col);
}

std::expected<double, std::string> real(const Statement& row, int col) {
  const int t = row.type(col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(type_error(row, col));
  return row.real(col);
}

std::expected<std::optional<double>, std::string> opt_real(const Statement& row, int col) {
  if (row.is_null(col)) return std::nullopt;
  return real(row, col);
}

std::expected<std::int64_t, std::string> int64(const Statement& row, int col) {
  if (row.type(col) != SQLITE_INTEGER) return std::unexpected(type_error(row, col));
  return row.int64(col);
}

std::expected<std::optional<std::int64_t>, std::string> opt_int64(const Statement& row, int col) {
  if (row.is_null(col)) return std::nullopt;
  return int64(row, col);
}

}  // namespace storage::db::typed
