#include "storage/dictionary.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/json_fields.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "storage/rows.h"

namespace storage::db {

namespace {

constexpr std::string_view kEntryColumns = "id, term, preferred, hits, created_at, starred";

DictEntry map_entry(const Statement& row) {
  return DictEntry{
      .id = row.text(0),
      .term = row.text(1),
      .preferred = row.opt_text(2),
      .hits = row.int64(3),
      .created_at = parse_dt(row.text(4)),
      .starred = row.int64(5) != 0,
  };
}

std::optional<std::string> opt_string(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Full lower-casing, with a fast path for plain ASCII (the usual dictionary term).
std::string lower(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? base::text::ascii_lower(s) : base::text::lower(s);
}

// One pass of a rule over the text: every word whose letters-and-digits core equals the
// term becomes the word with that core replaced; the words are joined by single spaces.
std::string rewrite_words(std::string_view current, std::string_view term, std::string_view preferred) {
  std::string out;
  out.reserve(current.size());
  for (auto word : base::text::words(current)) {
    if (!out.empty()) out += ' ';
    auto core = base::text::trim_to(word, base::text::is_alnum);
    if (!core.empty() && base::text::ascii_iequals(core, term)) {
      const auto at = static_cast<std::size_t>(core.data() - word.data());
      out.append(word.substr(0, at));
      out.append(preferred);
      out.append(word.substr(at + core.size()));
    } else {
      out.append(word);
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const DictEntry& e) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, e, id, term, preferred, hits);
  j["createdAt"] = format_dt(e.created_at, /*zulu=*/true);
  MURMEL_JSON_FIELDS(j, e, starred);
  return j;
}

std::expected<std::vector<DictEntry>, std::string> list_dictionary(Database& db) {
  return db.with_conn([](Connection& c) {
    return query_all(c,
                     std::string("SELECT ") + std::string(kEntryColumns) +
                         " FROM dictionary ORDER BY starred DESC, hits DESC, term COLLATE NOCASE ASC",
                     map_entry);
  });
}

std::expected<DictEntry, std::string> add_dictionary_term(Database& db, std::string_view term,
                                                          std::optional<std::string_view> preferred) {
  const auto trimmed = base::text::trim(term);
  if (trimmed.empty()) return std::unexpected(std::string(kEmptyTerm));
  const std::string id = base::timefmt::uuid_v4();
  const std::string now = now_text();
  const auto pref = opt_string(preferred);
  return db.with_conn([&](Connection& c) -> std::expected<DictEntry, std::string> {
    auto written = c.execute(
        "INSERT INTO dictionary (id, term, preferred, hits, created_at, source) VALUES (?1, ?2, ?3, 0, ?4, 'manual') "
        "ON CONFLICT(term) DO UPDATE SET preferred = excluded.preferred, source = 'manual'",
        id, trimmed, pref, now);
    if (!written) return std::unexpected(written.error());
    // A term stored in another letter case keeps its own row: answer that row, so the
    // page's later edits and stars reach it.
    return c.query_row(std::string("SELECT ") + std::string(kEntryColumns) +
                           " FROM dictionary WHERE term = ?1 COLLATE NOCASE",
                       map_entry, trimmed);
  });
}

std::expected<void, std::string> update_dictionary_term(Database& db, std::string_view id, std::string_view term,
                                                        std::optional<std::string_view> preferred) {
  const auto trimmed = base::text::trim(term);
  if (trimmed.empty()) return std::unexpected(std::string(kEmptyTerm));
  std::optional<std::string> pref;
  if (preferred) {
    const auto p = base::text::trim(*preferred);
    if (!p.empty()) pref = std::string(p);
  }
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto changed = c.execute("UPDATE dictionary SET term = ?2, preferred = ?3, source = 'manual' WHERE id = ?1", id,
                             trimmed, pref);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(std::string(kNoSuchTerm));
    return {};
  });
}

std::expected<void, std::string> delete_dictionary_term(Database& db, std::string_view id) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute("DELETE FROM dictionary WHERE id = ?1", id);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<void, std::string> set_dictionary_starred(Database& db, std::string_view id, bool starred) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto changed = c.execute("UPDATE dictionary SET starred = ?2 WHERE id = ?1", id, starred);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(std::string(kNoSuchTerm));
    return {};
  });
}

std::expected<std::vector<std::string>, std::string> bias_terms(Database& db, std::int64_t n) {
  // SQLite reads a negative limit as "no limit"; a caller asking for fewer than none
  // gets none.
  const std::int64_t limit = std::max<std::int64_t>(n, 0);
  auto ranked = db.with_conn([&](Connection& c) {
    return query_all(
        c,
        "SELECT COALESCE(NULLIF(preferred, ''), term) FROM dictionary "
        "ORDER BY starred DESC, hits DESC, created_at ASC LIMIT ?1",
        [](const Statement& r) { return r.text(0); }, limit);
  });
  if (!ranked) return ranked;
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (auto& form : *ranked)
    if (seen.insert(lower(form)).second) kept.push_back(std::move(form));
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::expected<std::string, std::string> apply_dictionary(Database& db, std::string_view input) {
  return db.with_conn([&](Connection& c) -> std::expected<std::string, std::string> {
    auto rules = query_all(c, "SELECT term, preferred FROM dictionary WHERE preferred IS NOT NULL AND preferred != ''",
                           [](const Statement& r) { return std::pair(r.text(0), r.text(1)); });
    if (!rules) return std::unexpected(rules.error());
    std::string current(input);
    if (rules->empty()) return current;
    std::string lowered = lower(current);
    std::optional<Statement> count_hit;
    for (const auto& [term, preferred] : *rules) {
      // Most rules cannot occur in a short take: a substring test spares them the split.
      if (lowered.find(lower(term)) == std::string::npos) continue;
      std::string next = rewrite_words(current, term, preferred);
      if (next == current) continue;
      current = std::move(next);
      lowered = lower(current);
      if (!count_hit) {
        auto st = c.prepare("UPDATE dictionary SET hits = hits + 1 WHERE term = ?1 COLLATE NOCASE");
        if (!st) continue;  // a lost count never stops the rewrite
        count_hit.emplace(std::move(*st));
      }
      count_hit->reset();
      if (count_hit->bind(term)) (void)count_hit->run();
    }
    return current;
  });
}

}  // namespace storage::db
