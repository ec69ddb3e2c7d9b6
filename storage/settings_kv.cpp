// Small named values kept with the data (switches and records of other subsystems).
#include "storage/db.h"

namespace storage::db {

std::optional<std::string> Database::setting_get(std::string_view key) {
  auto value = with_conn([&](Connection& c) -> std::expected<std::optional<std::string>, std::string> {
    auto v = c.query_row("SELECT value FROM settings_kv WHERE key = ?1",
                         [](const Statement& r) { return r.text(0); }, key);
    if (!v) return std::nullopt;  // a missing key and a failing store both leave the caller's default
    return *v;
  });
  return value ? *value : std::nullopt;
}

std::expected<void, std::string> Database::setting_set(std::string_view key, std::string_view value) {
  return with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute(
        "INSERT INTO settings_kv (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace storage::db
