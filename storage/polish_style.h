#pragma once
// What of the user's own style a polish request may carry: writing samples within a
// word budget, voice-preference rules within a character budget, and custom rules
// within a word cap. Pure functions; nothing here fails.
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace storage::polish_style {

// How formal the polish makes a take. Read from settings by style_from_setting
// (dictation/cleanup_types.h).
enum class Style { VeryCasual, Casual, Default, Formal };

inline constexpr std::size_t kMaxStyleSamples = 3;
inline constexpr std::size_t kMaxStyleSampleWords = 320;
inline constexpr std::size_t kMaxPreferences = 8;
inline constexpr std::size_t kMaxPreferenceChars = 160;
inline constexpr std::size_t kMaxPreferenceTotalChars = 640;

// Walking from the newest sample back, keeps trimmed non-blank samples until 3 are kept
// or the next would bring the word total above 320. Answers them oldest first.
std::vector<std::string> fit_style_samples(const std::vector<std::string>& samples_oldest_first);

// At most 8 rule texts, in the given order: each trimmed; a text of 0 or more than 160
// characters, or holding a control character, is skipped, as is one equal ignoring ASCII
// case to a text already kept; the walk stops at the first text that would bring the
// total above 640 characters.
std::vector<std::string> bound_preferences(const std::vector<std::string>& rules);

inline constexpr std::size_t kMaxCustomRulesWords = 80;

// The learned writing style handed to polish with a take.
struct StyleProfile {
  std::vector<std::string> samples;  // oldest first
  std::optional<std::string> custom_rules;

  // Keeps the samples fit_style_samples admits (logging how many were dropped) and the
  // trimmed custom rules when they are not blank and at most 80 words (else logs that
  // they are not sent).
  static StyleProfile make(const std::vector<std::string>& samples_oldest_first, std::string_view custom_rules);

  bool empty() const { return samples.empty() && !custom_rules; }
  bool operator==(const StyleProfile&) const = default;
};

}  // namespace storage::polish_style
