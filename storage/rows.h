#pragma once
// Reading every row of a query into a list.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/sql.h"

namespace storage::db {

// Prepares `sql`, binds `args` and maps every result row with `map(const Statement&)`.
// A failing step fails the whole read; no partial list is answered.
template <typename Map, typename... Args>
auto query_all(Connection& c, std::string_view sql, Map&& map, Args&&... args)
    -> std::expected<std::vector<std::invoke_result_t<Map, const Statement&>>, std::string> {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(std::forward<Args>(args)...); !b) return std::unexpected(b.error());
  std::vector<std::invoke_result_t<Map, const Statement&>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(map(std::as_const(*st)));
  }
}

}  // namespace storage::db
