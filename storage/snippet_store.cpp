#include "storage/snippet_store.h"

#include "base/json_fields.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "storage/rows.h"

namespace storage::db {

namespace {

constexpr std::string_view kSnippetColumns = "id, trigger_phrase, expansion, enabled, created_at";

Snippet map_snippet(const Statement& row) {
  return Snippet{
      .id = row.text(0),
      .trigger = row.text(1),
      .expansion = row.text(2),
      .enabled = row.int64(3) != 0,
      .created_at = parse_dt(row.text(4)),
  };
}

// The trimmed trigger, or the refusal of a blank trigger or expansion (the trigger is
// judged first).
std::expected<std::string_view, std::string> checked_trigger(std::string_view trigger, std::string_view expansion) {
  const auto t = base::text::trim(trigger);
  if (t.empty()) return std::unexpected(std::string(kEmptyTrigger));
  if (base::text::trim(expansion).empty()) return std::unexpected(std::string(kEmptyExpansion));
  return t;
}

}  // namespace

nlohmann::ordered_json to_json(const Snippet& s) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, s, id, trigger, expansion, enabled);
  j["createdAt"] = format_dt(s.created_at, /*zulu=*/true);
  return j;
}

std::expected<Snippet, std::string> add_snippet(Database& db, std::string_view trigger, std::string_view expansion) {
  auto t = checked_trigger(trigger, expansion);
  if (!t) return std::unexpected(t.error());
  const std::string id = base::timefmt::uuid_v4();
  const std::string now = now_text();
  return db.with_conn([&](Connection& c) -> std::expected<Snippet, std::string> {
    auto w = c.execute(
        "INSERT INTO snippets (id, trigger_phrase, expansion, enabled, created_at) VALUES (?1, ?2, ?3, 1, ?4) "
        "ON CONFLICT(trigger_phrase) DO UPDATE SET expansion = excluded.expansion, enabled = 1",
        id, *t, expansion, now);
    if (!w) return std::unexpected(w.error());
    // A trigger stored in another letter case keeps its row: answer that one.
    return c.query_row(std::string("SELECT ") + std::string(kSnippetColumns) +
                           " FROM snippets WHERE trigger_phrase = ?1 COLLATE NOCASE",
                       map_snippet, *t);
  });
}

std::expected<std::vector<Snippet>, std::string> list_snippets(Database& db) {
  return db.with_conn([](Connection& c) {
    return query_all(c,
                     std::string("SELECT ") + std::string(kSnippetColumns) +
                         " FROM snippets ORDER BY enabled DESC, trigger_phrase COLLATE NOCASE ASC",
                     map_snippet);
  });
}

std::expected<void, std::string> update_snippet(Database& db, std::string_view id, std::string_view trigger,
                                                std::string_view expansion) {
  auto t = checked_trigger(trigger, expansion);
  if (!t) return std::unexpected(t.error());
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto changed = c.execute("UPDATE snippets SET trigger_phrase = ?2, expansion = ?3 WHERE id = ?1", id, *t, expansion);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(std::string(kNoSuchSnippet));
    return {};
  });
}

std::expected<void, std::string> set_snippet_enabled(Database& db, std::string_view id, bool enabled) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto changed = c.execute("UPDATE snippets SET enabled = ?2 WHERE id = ?1", id, enabled);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(std::string(kNoSuchSnippet));
    return {};
  });
}

std::expected<void, std::string> delete_snippet(Database& db, std::string_view id) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute("DELETE FROM snippets WHERE id = ?1", id);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<std::vector<SnippetRule>, std::string> snippet_rules(Database& db) {
  return db.with_conn([](Connection& c) {
    return query_all(c, "SELECT trigger_phrase, expansion FROM snippets WHERE enabled = 1",
                     [](const Statement& r) { return SnippetRule{r.text(0), r.text(1)}; });
  });
}

}  // namespace storage::db
