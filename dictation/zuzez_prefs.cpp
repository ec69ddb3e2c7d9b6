#include "dictation/zuzez_prefs.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "storage/polish_style.h"
#include "storage/rows.h"

namespace dictation::zuzez_prefs {

namespace {

constexpr std::size_t kMaxBundleIdBytes = 155;
constexpr std::array<std::string_view, 6> kModes = {"email", "document", "notes", "chat", "plain", "list"};

using base::text::ascii_iequals;
using base::text::ascii_lower;

// The name a mode filter uses for the take's mode.
std::string_view mode_name(platform::focus::DictationMode mode) {
  switch (mode) {
    case platform::focus::DictationMode::Email:
      return "email";
    case platform::focus::DictationMode::Document:
      return "document";
    case platform::focus::DictationMode::Notes:
      return "notes";
    case platform::focus::DictationMode::Code:
      return "code";
    case platform::focus::DictationMode::Chat:
      return "chat";
    case platform::focus::DictationMode::Plain:
      return "plain";
    case platform::focus::DictationMode::List:
      return "list";
  }
  return "plain";
}

bool is_bundle_id(std::string_view v) {
  if (v.size() > kMaxBundleIdBytes) return false;
  std::size_t labels = 0, start = 0;
  for (;;) {
    const auto dot = v.find('.', start);
    const auto label = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool is_lang_code(std::string_view v) {
  return (v.size() == 2 || v.size() == 3) && std::all_of(v.begin(), v.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::optional<storage::db::Instant> opt_instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return storage::db::parse_dt(*text);
}

ZuzezPreference map_preference(const storage::db::Statement& r) {
  return ZuzezPreference{
      .id = r.text(0),
      .spoken = r.text(1),
      .filter = r.text(2),
      .rule = r.text(3),
      .created_at = storage::db::parse_dt(r.text(4)),
      .active = r.int64(5) != 0,
      .applied_at = opt_instant(r.opt_text(6)),
      .retracted_at = opt_instant(r.opt_text(7)),
  };
}

PreferenceError storage_error(std::string detail) { return {PreferenceError::Kind::Storage, std::move(detail)}; }

// The one statement of each step; ?1 is the id, ?2 the time. Only these two ever run,
// and each matches only a row that may take its step.
std::string_view stamp_sql(Stamp step) {
  switch (step) {
    case Stamp::Apply:
      return "UPDATE zuzez_preferences SET active = 1, applied_at = ?2 "
             "WHERE id = ?1 AND applied_at IS NULL AND retracted_at IS NULL";
    case Stamp::Retract:
      return "UPDATE zuzez_preferences SET active = 0, retracted_at = ?2 WHERE id = ?1 AND retracted_at IS NULL";
  }
  return {};
}

constexpr std::size_t kMaxRuleChars = 160;
constexpr std::size_t kMaxSkippedWordChars = 3;
// Words that say how or how strongly, not what about: a rule need not repeat them.
constexpr std::array<std::string_view, 24> kStopWords = {
    "with",  "when",  "that",  "this",  "from",  "into",   "your",   "dont",
    "want",  "like",  "make",  "sure",  "never", "about",  "would",  "could",
    "don't", "every", "write", "speak", "using", "always", "please", "should"};

bool is_control(std::int32_t c) { return (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F); }

// Runs of letters, digits and "'", in order.
std::vector<std::string_view> content_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const auto c = base::text::next(s, i);
    const bool inside = c == '\'' || base::text::is_alnum(c);
    if (inside && start == std::string_view::npos) start = at;
    if (!inside && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::optional<std::string> clean_rule(std::string_view rule) {
  const auto parts = base::text::words(rule);
  if (parts.size() < 2) return std::nullopt;
  std::string joined;
  for (const auto part : parts) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  if (base::text::char_count(joined) > kMaxRuleChars) return std::nullopt;
  for (std::size_t i = 0; i < joined.size();)
    if (is_control(base::text::next(joined, i))) return std::nullopt;
  return joined;
}

bool is_grounded(std::string_view spoken, std::string_view rule) {
  const auto said = base::text::lower(spoken);
  const auto lowered_rule = base::text::lower(rule);
  for (auto word : content_words(said)) {
    if (base::text::char_count(word) <= kMaxSkippedWordChars) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
    while (!word.empty() && word.back() == 's') word.remove_suffix(1);
    if (lowered_rule.find(word) != std::string::npos) return true;  // an empty rest is found too
  }
  return false;
}

std::expected<DerivedPreference, PreferenceError> parse_derivation(std::string_view spoken, std::string_view answer) {
  const auto unclear =
      std::unexpected(PreferenceError{PreferenceError::Kind::Unclear, std::string(base::text::trim(spoken))});
  const auto first = answer.find('{');
  const auto last = answer.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return unclear;
  const auto object = nlohmann::json::parse(answer.substr(first, last - first + 1), nullptr, /*allow_exceptions=*/false);
  if (!object.is_object() || object.contains("error")) return unclear;
  const auto filter_text = object.find("filter");
  const auto rule_text = object.find("rule");
  if (filter_text == object.end() || !filter_text->is_string() || rule_text == object.end() || !rule_text->is_string())
    return unclear;
  auto rule = clean_rule(rule_text->get_ref<const std::string&>());
  if (!rule || !is_grounded(spoken, *rule)) return unclear;
  auto filter = PreferenceFilter::parse(filter_text->get_ref<const std::string&>());
  if (!filter) return std::unexpected(filter.error());
  return DerivedPreference{filter->canonical(), std::move(*rule)};
}

std::string PreferenceError::text() const {
  switch (kind) {
    case Kind::Empty: return "Say or type a rule first, like \u201cnever use exclamation marks in email\u201d.";
    case Kind::TooLong: return "That's longer than one rule. Say one rule at a time.";
    case Kind::Unclear:
      return fmt::format(
          "I couldn't turn \u201c{}\u201d into a rule, so nothing was saved. Try something like \u201cnever use "
          "exclamation marks in email\u201d.",
          detail);
    case Kind::BadFilter:
      return fmt::format(
          "I understood a place I can't apply rules to (\u201c{}\u201d), so nothing was saved. Rules can apply to a "
          "kind of writing (email, chat\u2026), one app, one language, or everywhere.",
          detail);
    case Kind::NoModel:
      return "Rules are understood on this computer by the polish model. Install one in Settings \u2192 Dictation first.";
    case Kind::ModelFailed:
      return fmt::format("The polish model couldn't read that rule ({}). Nothing was saved \u2014 try again.", detail);
    case Kind::NotChangeable: return "That rule can't be changed from its current state.";
    case Kind::Storage: return fmt::format("Couldn't save the rule: {}", detail);
  }
  return fmt::format("Couldn't save the rule: {}", detail);
}

nlohmann::ordered_json to_json(const ZuzezPreference& p) {
  auto when = [](const std::optional<storage::db::Instant>& t) {
    return t ? nlohmann::ordered_json(storage::db::format_dt(*t, /*zulu=*/true)) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, p, id, spoken, filter, rule);
  j["createdAt"] = storage::db::format_dt(p.created_at, /*zulu=*/true);
  MURMEL_JSON_FIELDS(j, p, active);
  j["appliedAt"] = when(p.applied_at);
  j["retractedAt"] = when(p.retracted_at);
  return j;
}

std::expected<PreferenceFilter, PreferenceError> PreferenceFilter::parse(std::string_view text) {
  const auto whole = base::text::trim(text);
  const PreferenceError refusal{PreferenceError::Kind::BadFilter, std::string(whole)};
  if (whole == "*") return PreferenceFilter(All{});
  const auto colon = whole.find(':');
  if (colon == std::string_view::npos) return std::unexpected(refusal);
  const auto key = base::text::trim(whole.substr(0, colon));
  const auto value = base::text::trim(whole.substr(colon + 1));
  if (key == "mode") {
    auto name = ascii_lower(value);
    if (std::find(kModes.begin(), kModes.end(), name) != kModes.end()) return PreferenceFilter(Mode{std::move(name)});
  } else if (key == "app") {
    if (is_bundle_id(value)) return PreferenceFilter(App{std::string(value)});
  } else if (key == "lang") {
    auto code = ascii_lower(value);
    if (is_lang_code(code)) return PreferenceFilter(Lang{std::move(code)});
  }
  return std::unexpected(refusal);
}

std::string PreferenceFilter::canonical() const {
  struct Visit {
    std::string operator()(const All&) const { return "*"; }
    std::string operator()(const Mode& m) const { return "mode:" + m.name; }
    std::string operator()(const App& a) const { return "app:" + a.bundle_id; }
    std::string operator()(const Lang& l) const { return "lang:" + l.code; }
  };
  return std::visit(Visit{}, scope_);
}

bool PreferenceFilter::matches(const PolishContext& context) const {
  struct Visit {
    const PolishContext& ctx;
    bool operator()(const All&) const { return true; }
    bool operator()(const Mode& m) const { return mode_name(ctx.mode) == m.name; }
    bool operator()(const App& a) const {
      if (!ctx.app) return false;
      const auto app = base::text::trim(*ctx.app);
      return !app.empty() && ascii_iequals(app, a.bundle_id);
    }
    bool operator()(const Lang& l) const {
      auto lang = base::text::trim(ctx.language);
      lang = lang.substr(0, lang.find_first_of("-_"));
      return ascii_iequals(lang, l.code);
    }
  };
  return std::visit(Visit{context}, scope_);
}

std::vector<std::string> matching_rules(const std::vector<ZuzezPreference>& all, const PolishContext& context) {
  std::vector<const ZuzezPreference*> live;
  for (const auto& p : all) {
    if (!p.active || !p.applied_at || p.retracted_at) continue;
    auto filter = PreferenceFilter::parse(p.filter);
    if (filter && filter->matches(context)) live.push_back(&p);  // a filter that no longer parses matches nothing
  }
  std::stable_sort(live.begin(), live.end(),
                   [](const ZuzezPreference* a, const ZuzezPreference* b) { return *a->applied_at > *b->applied_at; });
  std::vector<std::string> rules;
  rules.reserve(live.size());
  for (const auto* p : live) rules.push_back(p->rule);
  return storage::polish_style::bound_preferences(rules);
}

std::expected<ZuzezPreference, PreferenceError> add_zuzez_preference(storage::db::Database& db, std::string_view spoken,
                                                                     const DerivedPreference& derived) {
  auto filter = PreferenceFilter::parse(derived.filter);
  if (!filter) return std::unexpected(filter.error());
  const auto said = base::text::trim(spoken);
  const auto rule = base::text::trim(derived.rule);
  if (said.empty()) return std::unexpected(PreferenceError{PreferenceError::Kind::Empty, {}});
  if (rule.empty()) return std::unexpected(PreferenceError{PreferenceError::Kind::Unclear, std::string(said)});
  const ZuzezPreference p{
      .id = base::timefmt::uuid_v4(),
      .spoken = std::string(said),
      .filter = filter->canonical(),
      .rule = std::string(rule),
      .created_at = std::chrono::system_clock::now(),
  };
  auto stored = db.with_conn([&](storage::db::Connection& c) {
    return c.execute(
        "INSERT INTO zuzez_preferences (id, spoken, filter, rule, created_at, active) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
        p.id, p.spoken, p.filter, p.rule, storage::db::format_dt(p.created_at));
  });
  if (!stored) return std::unexpected(storage_error(stored.error()));
  return p;
}

std::expected<std::vector<ZuzezPreference>, std::string> list_zuzez_preferences(storage::db::Database& db) {
  return db.with_conn([](storage::db::Connection& c) {
    return storage::db::query_all(c,
                                  "SELECT id, spoken, filter, rule, created_at, active, applied_at, retracted_at "
                                  "FROM zuzez_preferences ORDER BY created_at DESC, rowid DESC",
                                  map_preference);
  });
}

std::expected<ZuzezPreference, PreferenceError> stamp_zuzez_preference(storage::db::Database& db, std::string_view id,
                                                                       Stamp step) {
  auto changed =
      db.with_conn([&](storage::db::Connection& c) { return c.execute(stamp_sql(step), id, storage::db::now_text()); });
  if (!changed) return std::unexpected(storage_error(changed.error()));
  const PreferenceError refusal{PreferenceError::Kind::NotChangeable, {}};
  if (*changed == 0) return std::unexpected(refusal);
  auto all = list_zuzez_preferences(db);
  if (!all) return std::unexpected(storage_error(all.error()));
  auto it = std::find_if(all->begin(), all->end(), [&](const ZuzezPreference& p) { return p.id == id; });
  if (it == all->end()) return std::unexpected(refusal);
  return std::move(*it);
}

std::vector<std::string> matching_zuzez_preferences(storage::db::Database& db, const PolishContext& context) {
  auto all = list_zuzez_preferences(db);
  if (!all) {
    base::logging::warn(storage::db::kLogTarget, "zuzez_preferences read failed ({}); polishing without rules",
                        all.error());
    return {};
  }
  return matching_rules(*all, context);
}

}  // namespace dictation::zuzez_prefs
