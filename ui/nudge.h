#pragma once
// The nudge ledger: which one-line tips the pill page has ever shown and since when the
// user has had the app, kept in one row of the database's settings table so that a tip
// is never repeated; and the take context the page decides its tips from.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace storage::db {
class Database;
}

namespace ui::nudge {

inline constexpr std::string_view kLedgerKey = "nudge_ledger_v1";
inline constexpr std::size_t kMaxConditionBytes = 40;

struct Ledger {
  std::int64_t first_seen_ms = 0;
  std::vector<std::string> shown;  // in the order first shown, no duplicates
  bool needs_writing = false;      // not stored
};

// The stored text as a ledger. Missing or unreadable text (not JSON, a repeated key, a
// wrong type, anything after the value) starts a fresh ledger at `now_ms`.
Ledger load(const std::optional<std::string>& stored, std::int64_t now_ms);
// Adds a condition id (1..40 bytes of a-z, 0-9, "-") not yet shown; false otherwise.
bool mark(Ledger& ledger, std::string_view condition);
// {"firstSeenMs":…,"shown":[…]}, in that order.
std::string serialise(const Ledger& ledger);

// Records a shown tip. An invalid or already recorded id succeeds without writing.
std::expected<void, std::string> mark_shown(storage::db::Database& db, std::string_view condition, std::int64_t now_ms);
// {firstSeenMs, shown, successfulTakes, meetingsRecorded}; a fresh ledger is stored on
// the way (a failed write is logged). Never fails.
nlohmann::ordered_json read_ledger(storage::db::Database& db, std::int64_t now_ms);

// The payload of "take_context", sent after every delivered take.
struct TakeContext {
  bool text_field_focused = false;
  std::string app_category;  // the formatting category of the target application
  bool pasted = false;
  // The category follows the target's bundle identifier (the empty text when unknown).
  static TakeContext make(bool text_field_focused, const std::optional<std::string>& bundle_id, bool pasted);
  nlohmann::ordered_json to_json() const;  // textFieldFocused, appCategory, pasted
};

}  // namespace ui::nudge
