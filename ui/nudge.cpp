#include "ui/nudge.h"

#include <set>
#include <vector>

#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"
#include "dictation/cleanup_types.h"
#include "dictation/modes.h"
#include "storage/db.h"
#include "storage/insights.h"
#include "storage/meeting_setup.h"

namespace ui::nudge {
namespace {

constexpr std::string_view kTarget = "murmel::ui::nudge";

using Json = nlohmann::json;

// Parses `text` as one JSON value, refusing an object that repeats a key.
std::optional<Json> parse_strict(const std::string& text) {
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == Json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  Json value = Json::parse(text, watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> strings(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& s : v) {
    if (!s.is_string()) return std::nullopt;
    out.push_back(s.get<std::string>());
  }
  return out;
}

// (firstSeenMs, shown) of a readable stored value.
std::optional<std::pair<std::int64_t, std::vector<std::string>>> read_stored(const std::string& text) {
  auto v = parse_strict(text);
  if (!v) return std::nullopt;
  const Json* first = nullptr;
  const Json* shown = nullptr;
  if (v->is_object()) {
    if (auto it = v->find("firstSeenMs"); it != v->end()) first = &*it;
    if (auto it = v->find("shown"); it != v->end()) shown = &*it;
  } else if (v->is_array() && v->size() == 2) {
    first = &(*v)[0];
    shown = &(*v)[1];
  } else {
    return std::nullopt;
  }
  std::int64_t first_ms = 0;
  if (first) {
    if (!first->is_number_integer()) return std::nullopt;
    if (first->is_number_unsigned() && first->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    first_ms = first->get<std::int64_t>();
  }
  std::vector<std::string> list;
  if (shown) {
    auto s = strings(*shown);
    if (!s) return std::nullopt;
    list = std::move(*s);
  }
  return std::pair{first_ms, std::move(list)};
}

bool valid_condition(std::string_view c) {
  if (c.empty() || c.size() > kMaxConditionBytes) return false;
  for (char ch : c)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  return true;
}

}  // namespace

Ledger load(const std::optional<std::string>& stored, std::int64_t now_ms) {
  Ledger ledger;
  auto read = stored ? read_stored(*stored) : std::nullopt;
  if (!read) {
    ledger.first_seen_ms = now_ms;
    ledger.needs_writing = true;
    return ledger;
  }
  ledger.first_seen_ms = read->first;
  ledger.shown = std::move(read->second);
  if (ledger.first_seen_ms <= 0) {
    ledger.first_seen_ms = now_ms;
    ledger.needs_writing = true;
  }
  return ledger;
}

bool mark(Ledger& ledger, std::string_view condition) {
  if (!valid_condition(condition)) return false;
  if (std::ranges::find(ledger.shown, condition) != ledger.shown.end()) return false;
  ledger.shown.emplace_back(condition);
  return true;
}

std::string serialise(const Ledger& ledger) {
  nlohmann::ordered_json out;
  out["firstSeenMs"] = ledger.first_seen_ms;
  out["shown"] = ledger.shown;
  return out.dump();
}

std::expected<void, std::string> mark_shown(storage::db::Database& db, std::string_view condition,
                                            std::int64_t now_ms) {
  Ledger ledger = load(db.setting_get(kLedgerKey), now_ms);
  if (!mark(ledger, condition)) return {};
  return db.setting_set(kLedgerKey, serialise(ledger));
}

nlohmann::ordered_json read_ledger(storage::db::Database& db, std::int64_t now_ms) {
  Ledger ledger = load(db.setting_get(kLedgerKey), now_ms);
  if (ledger.needs_writing)
    if (auto w = db.setting_set(kLedgerKey, serialise(ledger)); !w)
      base::logging::warn(kTarget, "nudge ledger not written: {}", w.error());
  std::int64_t takes = 0, meetings = 0;
  if (auto i = storage::db::insights(db)) takes = i->total_sessions;
  if (auto m = storage::db::meeting_stats(db)) meetings = m->total_meetings;
  nlohmann::ordered_json view;
  view["firstSeenMs"] = ledger.first_seen_ms;
  view["shown"] = ledger.shown;
  view["successfulTakes"] = takes;
  view["meetingsRecorded"] = meetings;
  return view;
}

TakeContext TakeContext::make(bool text_field_focused, const std::optional<std::string>& bundle_id, bool pasted) {
  const auto mode = dictation::mode_for_app(bundle_id ? std::string_view(*bundle_id) : std::string_view());
  return {text_field_focused, base::text::ascii_lower(dictation::debug_name(mode)), pasted};
}

nlohmann::ordered_json TakeContext::to_json() const {
  nlohmann::ordered_json out;
  MURMEL_JSON_FIELDS(out, *this, text_field_focused, app_category, pasted);
  return out;
}

}  // namespace ui::nudge
