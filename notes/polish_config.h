#pragma once
// What one polish call needs besides the text, built fresh for every take: the model,
// the time budget, the style for the take's mode, the voice preferences and the user's
// writing style.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "dictation/polish_seam.h"

namespace polish {

inline constexpr std::uint64_t kMinDeadlineMs = 100;
inline constexpr std::uint64_t kMaxDeadlineMs = 5000;

// Model id trimmed, deadline clamped to 100..5000 ms, the style of the mode's entry in
// the styles map (default without one); no preferences, empty profile, no instruction.
PolishConfig config_from_polish_settings(std::string_view model, std::uint64_t deadline_ms,
                                         const std::map<std::string, std::string>& styles,
                                         dictation::DictationMode mode);
inline PolishConfig from_settings(const murmel::AppSettings& s, dictation::DictationMode mode) {
  return config_from_polish_settings(s.polish_model, s.polish_deadline_ms, s.polish_styles, mode);
}
// The configuration with these preference rules, bounded.
PolishConfig with_preferences(PolishConfig config, const std::vector<std::string>& rules);
// The configuration with this writing style.
PolishConfig with_profile(PolishConfig config, StyleProfile profile);

}  // namespace polish
