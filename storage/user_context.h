#pragma once
// The user's own writing that polish imitates: up to three writing samples and one text
// of custom rules, kept as rows of `user_context`, and what the settings page and the
// take path read of them.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db.h"
#include "storage/polish_style.h"

namespace storage::db {

inline constexpr std::size_t kMaxSamples = 3;
inline constexpr std::size_t kMinSampleWords = 20;

// A stored sample as the page sees it.
struct WritingSample {
  std::string id;
  std::string body;
  std::size_t words = 0;
  Instant created_at{};
  bool in_use = true;  // polish receives it
  friend bool operator==(const WritingSample&, const WritingSample&) = default;
};
// {"id", "body", "words", "createdAt", "inUse"}, in this order.
nlohmann::ordered_json to_json(const WritingSample& s);

struct WritingSampleRow {
  std::string id;
  std::string body;
  std::int64_t created_at_ms = 0;
};

// What the settings page shows: the samples oldest first, the custom rules ("" when
// none) and the four limits.
struct UserContextView {
  std::vector<WritingSample> samples;
  std::string custom_rules;
};
// {"writingSamples", "customRules", "maxSamples", "minSampleWords",
//  "maxSampleWordsTotal", "maxRulesWords"}, in this order.
nlohmann::ordered_json to_json(const UserContextView& v);

// Every stored sample, oldest first (then in insertion order).
std::expected<std::vector<WritingSampleRow>, std::string> writing_sample_rows(Database& db);

// Stores the trimmed body. Refused, in this order, when it has fewer than 20 words,
// when 3 samples are stored, or when the samples' words would pass 320 together. The
// checks and the insert share one hold of the lock.
std::expected<WritingSample, std::string> add_writing_sample(Database& db, std::string_view body);

// Deletes a writing sample only: an id no sample holds (the custom rules' included)
// deletes nothing and succeeds.
std::expected<void, std::string> delete_writing_sample(Database& db, std::string_view id);

// The custom-rules text; "" when there is none.
std::expected<std::string, std::string> custom_rules(Database& db);

// Replaces the custom rules with the trimmed text in one transaction; blank removes
// them. More than 80 words is refused before the store is touched.
std::expected<void, std::string> set_custom_rules(Database& db, std::string_view rules);

// The style polish imitates; a failed read gives an empty profile (logged).
polish_style::StyleProfile style_profile(Database& db);

// The page's view; the oldest samples beyond what polish may receive are not in use.
std::expected<UserContextView, std::string> user_context(Database& db);

}  // namespace storage::db
