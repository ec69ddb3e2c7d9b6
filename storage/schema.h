#pragma once
// The store's schema: the base tables, the numbered migrations under user_version,
// the late column additions and the dictionary upkeep that every open runs.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "storage/sql.h"

namespace storage::db::schema {

// The user_version of the current schema.
inline constexpr int kVersion = 9;

// Creates whatever base table, index, trigger or full-text table is missing.
std::expected<void, std::string> apply_base(Connection& conn);

// The statements of migration `version` (1..kVersion).
std::string_view migration_sql(int version);

// Brings the store from its user_version up to kVersion, one transaction per
// migration together with its version bump. A newer store is left as it is.
std::expected<void, std::string> migrate(Connection& conn);

// Columns and the take-key index added after the migrations existed; run on every
// open, each statement's failure ("duplicate column name" on a current store) ignored.
void apply_late_additions(Connection& conn);

// The proper names the dictionary always holds.
std::span<const std::string_view> seed_terms();

// Inserts the seed terms (marking existing spellings of them as seeds), drops entries
// whose replacement equals their term, and prunes harvested words that are neither
// seeds nor jargon. Failures are ignored statement by statement.
void seed_and_prune_dictionary(Connection& conn);

}  // namespace storage::db::schema
