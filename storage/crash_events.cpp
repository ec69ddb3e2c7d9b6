#include "storage/crash_events.h"

#include "base/json_fields.h"
#include "storage/db.h"

namespace storage::db {

nlohmann::ordered_json to_json(const CrashEvent& e) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, e, id);
  j["occurredAt"] = format_dt(e.occurred_at, /*zulu=*/true);
  MURMEL_JSON_FIELDS(j, e, kind, signature, source_file, details, acknowledged);
  return j;
}

std::expected<bool, std::string> Database::record_crash_event(const CrashEvent& e) {
  return with_conn([&](Connection& c) -> std::expected<bool, std::string> {
    // The same evidence is found again at every start-up; its unique key makes that a no-op.
    auto added = c.execute(
        "INSERT OR IGNORE INTO crash_events "
        "(id, occurred_at, kind, signature, source_file, details, acknowledged) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        e.id, format_dt(e.occurred_at), e.kind, e.signature, e.source_file, e.details, e.acknowledged);
    if (!added) return std::unexpected(added.error());
    return *added > 0;
  });
}

std::expected<std::vector<CrashEvent>, std::string> Database::list_crash_events(std::int64_t limit) {
  return with_conn([&](Connection& c) -> std::expected<std::vector<CrashEvent>, std::string> {
    auto st = c.prepare(
        "SELECT id, occurred_at, kind, signature, source_file, details, acknowledged "
        "FROM crash_events ORDER BY occurred_at DESC LIMIT ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(limit); !b) return std::unexpected(b.error());
    std::vector<CrashEvent> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back(CrashEvent{st->text(0), parse_dt(st->text(1)), st->text(2), st->text(3), st->text(4),
                               st->text(5), st->int64(6) != 0});
    }
    return out;
  });
}

std::expected<std::int64_t, std::string> Database::acknowledge_crash_events() {
  return with_conn([](Connection& c) {
    return c.execute("UPDATE crash_events SET acknowledged = 1 WHERE acknowledged = 0");
  });
}

std::expected<std::int64_t, std::string> Database::clear_crash_events() {
  return with_conn([](Connection& c) { return c.execute("DELETE FROM crash_events"); });
}

}  // namespace storage::db
