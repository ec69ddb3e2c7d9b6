#include "storage/user_context.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "storage/rows.h"

namespace storage::db {

namespace {

constexpr std::size_t kMaxSampleWordsTotal = polish_style::kMaxStyleSampleWords;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds since 1970 as an instant; a value the clock cannot hold reads as 1970.
Instant from_ms(std::int64_t ms) {
  using Ticks = Instant::duration;
  constexpr auto per_ms = std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(1)).count();
  constexpr auto max_ms = std::numeric_limits<Ticks::rep>::max() / per_ms;
  if (ms > max_ms || ms < -max_ms) return Instant{};
  return Instant{std::chrono::milliseconds(ms)};
}

WritingSample to_sample(const WritingSampleRow& row, bool in_use) {
  return WritingSample{row.id, row.body, base::text::word_count(row.body), from_ms(row.created_at_ms), in_use};
}

std::expected<std::vector<WritingSampleRow>, std::string> sample_rows(Connection& c) {
  return query_all(
      c,
      "SELECT id, body, created_at_ms FROM user_context WHERE kind = 'writing_sample' "
      "ORDER BY created_at_ms ASC, rowid ASC",
      [](const Statement& r) { return WritingSampleRow{r.text(0), r.text(1), r.int64(2)}; });
}

std::expected<std::string, std::string> rules_text(Connection& c) {
  auto rows = query_all(c, "SELECT body FROM user_context WHERE kind = 'custom_rules'",
                        [](const Statement& r) { return r.text(0); });
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? std::string() : std::move(rows->front());
}

std::vector<std::string> bodies(const std::vector<WritingSampleRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.body);
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const WritingSample& s) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, s, id, body, words);
  j["createdAt"] = format_dt(s.created_at, /*zulu=*/true);
  MURMEL_JSON_FIELDS(j, s, in_use);
  return j;
}

nlohmann::ordered_json to_json(const UserContextView& v) {
  nlohmann::ordered_json j;
  j["writingSamples"] = nlohmann::ordered_json::array();
  for (const auto& s : v.samples) j["writingSamples"].push_back(to_json(s));
  j["customRules"] = v.custom_rules;
  j["maxSamples"] = kMaxSamples;
  j["minSampleWords"] = kMinSampleWords;
  j["maxSampleWordsTotal"] = kMaxSampleWordsTotal;
  j["maxRulesWords"] = polish_style::kMaxCustomRulesWords;
  return j;
}

std::expected<std::vector<WritingSampleRow>, std::string> writing_sample_rows(Database& db) {
  return db.with_conn(sample_rows);
}

std::expected<WritingSample, std::string> add_writing_sample(Database& db, std::string_view body) {
  const auto trimmed = base::text::trim(body);
  const auto words = base::text::word_count(trimmed);
  if (words < kMinSampleWords)
    return std::unexpected(fmt::format(
        "A writing sample needs at least {} words — paste a whole email or message you wrote.", kMinSampleWords));
  const WritingSampleRow row{base::timefmt::uuid_v4(), std::string(trimmed), now_ms()};
  auto added = db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto stored = sample_rows(c);
    if (!stored) return std::unexpected(stored.error());
    if (stored->size() >= kMaxSamples)
      return std::unexpected(
          fmt::format("You already have {} writing samples. Remove one to add another.", kMaxSamples));
    std::size_t used = 0;
    for (const auto& s : *stored) used += base::text::word_count(s.body);
    if (words + used > kMaxSampleWordsTotal)
      return std::unexpected(fmt::format("That sample is {} words; {} more fit. Writing samples share a {}-word budget.",
                                         words, used >= kMaxSampleWordsTotal ? 0 : kMaxSampleWordsTotal - used,
                                         kMaxSampleWordsTotal));
    auto w = c.execute(
        "INSERT INTO user_context (id, kind, body, created_at_ms) VALUES (?1, 'writing_sample', ?2, ?3)", row.id,
        row.body, row.created_at_ms);
    if (!w) return std::unexpected(w.error());
    return {};
  });
  if (!added) return std::unexpected(added.error());
  base::logging::info(kLogTarget, "style profile: writing sample saved ({} words)", words);
  return to_sample(row, /*in_use=*/true);
}

std::expected<void, std::string> delete_writing_sample(Database& db, std::string_view id) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute("DELETE FROM user_context WHERE id = ?1 AND kind = 'writing_sample'", id);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<std::string, std::string> custom_rules(Database& db) { return db.with_conn(rules_text); }

std::expected<void, std::string> set_custom_rules(Database& db, std::string_view rules) {
  const auto trimmed = base::text::trim(rules);
  const auto words = base::text::word_count(trimmed);
  if (words > polish_style::kMaxCustomRulesWords)
    return std::unexpected(
        fmt::format("Custom rules are {} words; keep them under {}.", words, polish_style::kMaxCustomRulesWords));
  // One transaction: a failed insert must not leave the user's old rules deleted.
  return db.with_transaction([&](Connection& c) -> std::expected<void, std::string> {
    if (auto d = c.execute("DELETE FROM user_context WHERE kind = 'custom_rules'"); !d)
      return std::unexpected(d.error());
    if (trimmed.empty()) return {};
    auto w = c.execute("INSERT INTO user_context (id, kind, body, created_at_ms) VALUES (?1, 'custom_rules', ?2, ?3)",
                       base::timefmt::uuid_v4(), trimmed, now_ms());
    if (!w) return std::unexpected(w.error());
    return {};
  });
}

polish_style::StyleProfile style_profile(Database& db) {
  auto rows = writing_sample_rows(db);
  auto rules = rows ? custom_rules(db) : std::expected<std::string, std::string>(std::unexpect, rows.error());
  if (!rows || !rules) {
    base::logging::warn(kLogTarget, "style profile: could not read user_context; polishing without it");
    return {};
  }
  return polish_style::StyleProfile::make(bodies(*rows), *rules);
}

std::expected<UserContextView, std::string> user_context(Database& db) {
  auto rows = writing_sample_rows(db);
  if (!rows) return std::unexpected(rows.error());
  const auto kept = polish_style::fit_style_samples(bodies(*rows)).size();
  const std::size_t dropped = rows->size() > kept ? rows->size() - kept : 0;
  UserContextView view;
  for (std::size_t i = 0; i < rows->size(); ++i) view.samples.push_back(to_sample((*rows)[i], i >= dropped));
  auto rules = custom_rules(db);
  if (!rules) return std::unexpected(rules.error());
  view.custom_rules = std::move(*rules);
  return view;
}

}  // namespace storage::db
