#pragma once
// Voice preferences: standing style rules the user said or typed, each scoped by a
// filter (everywhere, one kind of writing, one application or one language). A rule is
// proposed inactive, then applied, and may be retracted; each step is stamped once and
// the stored table refuses any other change. The applied, matching rules go with every
// polish request, most recently applied first.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictation/cleanup_types.h"
#include "storage/db.h"

namespace dictation::zuzez_prefs {

// A refusal of a voice-preference operation, with the sentence the page shows.
struct PreferenceError {
  enum class Kind { Empty, TooLong, Unclear, BadFilter, NoModel, ModelFailed, NotChangeable, Storage };
  Kind kind = Kind::Storage;
  // What was said (Unclear), the filter (BadFilter), the reason (ModelFailed) or the
  // store's error (Storage).
  std::string detail;

  std::string text() const;
  bool operator==(const PreferenceError&) const = default;
};

struct ZuzezPreference {
  std::string id{};
  std::string spoken{};
  std::string filter{};  // canonical
  std::string rule{};
  storage::db::Instant created_at{};
  bool active = false;
  std::optional<storage::db::Instant> applied_at{};
  std::optional<storage::db::Instant> retracted_at{};
  bool operator==(const ZuzezPreference&) const = default;
};
// {"id", "spoken", "filter", "rule", "createdAt", "active", "appliedAt", "retractedAt"}.
nlohmann::ordered_json to_json(const ZuzezPreference& p);

// What the polish model made of a spoken preference.
struct DerivedPreference {
  std::string filter;
  std::string rule;
  bool operator==(const DerivedPreference&) const = default;
};

// The take a rule may apply to.
struct PolishContext {
  platform::focus::DictationMode mode = platform::focus::DictationMode::Plain;
  std::optional<std::string> app;  // bundle identifier of the target application
  std::string language;
};

class PreferenceFilter {
 public:
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Mode {
    std::string name;
    bool operator==(const Mode&) const = default;
  };
  struct App {
    std::string bundle_id;
    bool operator==(const App&) const = default;
  };
  struct Lang {
    std::string code;
    bool operator==(const Lang&) const = default;
  };
  using Scope = std::variant<All, Mode, App, Lang>;

  // "*", "mode:<email|document|notes|chat|plain|list>", "app:<bundle id>" or
  // "lang:<two or three letters>"; a refusal carries the trimmed text.
  static std::expected<PreferenceFilter, PreferenceError> parse(std::string_view text);

  std::string canonical() const;
  bool matches(const PolishContext& context) const;
  const Scope& scope() const { return scope_; }
  bool operator==(const PreferenceFilter&) const = default;

 private:
  explicit PreferenceFilter(Scope s) : scope_(std::move(s)) {}
  Scope scope_;
};

// ---- reading the polish model's answer ----

// What may be said as one rule, in characters.
inline constexpr std::size_t kMaxSpokenChars = 400;

// The grammar the model's answer is held to: a rule object or the refusal. Sent as it
// stands; `parse_derivation` still checks everything it allows.
inline constexpr std::string_view kRuleGrammar = R"grammar(root ::= ruleobj | refusal
ruleobj ::= "{\"filter\":\"" filter "\",\"rule\":\"" text "\"}"
refusal ::= "{\"error\":\"unclear\"}"
filter ::= "*" | "mode:" mode | "app:" bundle | "lang:" lang
mode ::= "email" | "document" | "notes" | "chat" | "plain" | "list"
bundle ::= label ("." label)+
label ::= [A-Za-z0-9-]+
lang ::= [a-z] [a-z] [a-z]?
text ::= [^"\\\x7F\x00-\x1F]+
)grammar";

// The rule with its words joined by single spaces, when it is at least two words, at
// most 160 characters and free of control characters; none otherwise.
std::optional<std::string> clean_rule(std::string_view rule);

// Whether the rule uses at least one content word of what was said (ignoring case, short
// words, common filler and trailing "s"), so a rule the model made up is refused.
bool is_grounded(std::string_view spoken, std::string_view rule);

// The model's answer as a checked filter and rule. The object between the first "{" and
// the last "}" must carry string "filter" and "rule", a clean and grounded rule and a
// filter that parses; a BadFilter comes back as such, every other fault as Unclear with
// what was said.
std::expected<DerivedPreference, PreferenceError> parse_derivation(std::string_view spoken, std::string_view answer);

// The rule texts of the preferences that are applied and not retracted and whose filter
// parses and matches the take, newest applied first, bounded for the polish request.
std::vector<std::string> matching_rules(const std::vector<ZuzezPreference>& all, const PolishContext& context);

// ---- the store ----

// The two one-shot steps of a preference.
enum class Stamp {
  Apply,    // proposed → applied
  Retract,  // proposed or applied → retracted
};

// Stores a proposal (inactive) with the canonical form of the derived filter and the
// trimmed spoken text and rule.
std::expected<ZuzezPreference, PreferenceError> add_zuzez_preference(storage::db::Database& db, std::string_view spoken,
                                                                     const DerivedPreference& derived);

// Newest first (creation time, then insertion, both descending).
std::expected<std::vector<ZuzezPreference>, std::string> list_zuzez_preferences(storage::db::Database& db);

// Takes the step on the preference `id` at the current time and answers the row as it
// then stands; NotChangeable when the preference cannot take that step or is unknown.
std::expected<ZuzezPreference, PreferenceError> stamp_zuzez_preference(storage::db::Database& db, std::string_view id,
                                                                       Stamp step);

// matching_rules over the stored preferences; a read failure is logged and gives none.
std::vector<std::string> matching_zuzez_preferences(storage::db::Database& db, const PolishContext& context);

}  // namespace dictation::zuzez_prefs
