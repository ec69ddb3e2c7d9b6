#pragma once
// Column readers that refuse a value of the wrong type rather than let SQLite convert
// it: a damaged row must fail its read, not come back as zeros or empty text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/sql.h"

namespace storage::db::typed {

// "Invalid column type Text at index: 5, name: duration_seconds".
std::string type_error(const Statement& row, int col);

// TEXT only.
std::expected<std::string, std::string> text(const Statement& row, int col);
// NULL or TEXT.
std::expected<std::optional<std::string>, std::string> opt_text(const Statement& row, int col);
// REAL, or INTEGER converted.
std::expected<double, std::string> real(const Statement& row, int col);
// NULL, REAL, or INTEGER converted.
std::expected<std::optional<double>, std::string> opt_real(const Statement& row, int col);
// INTEGER only.
std::expected<std::int64_t, std::string> int64(const Statement& row, int col);
// NULL or INTEGER.
std::expected<std::optional<std::int64_t>, std::string> opt_int64(const Statement& row, int col);

// Moves a read value into `out`, or keeps the first failure in `err`, so a row reader
// can read every column and then check once.
template <typename T, typename U>
void take(std::expected<T, std::string> v, U& out, std::string& err) {
  if (!err.empty()) return;
  if (v)
    out = std::move(*v);
  else
    err = std::move(v.error());
}

// Prepares `sql`, binds `args` and reads every row with `map` (which answers
// std::expected<T, std::string>); the first failure, a row's included, fails the read.
template <typename Map, typename... Args>
auto read_all(Connection& c, std::string_view sql, Map&& map, Args&&... args)
    -> std::expected<std::vector<typename std::invoke_result_t<Map, const Statement&>::value_type>, std::string> {
  using T = typename std::invoke_result_t<Map, const Statement&>::value_type;
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(std::forward<Args>(args)...); !b) return std::unexpected(b.error());
  std::vector<T> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto v = map(std::as_const(*st));
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

}  // namespace storage::db::typed
