#pragma once
// The polish settings of one take, read from the user settings: the model, the time
// budget of a request and the style of the take's mode. Shared by the take path, its
// retry and the notes side, so that every polish call honours the same settings.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "polish/polish_seam.h"

namespace dictation::polish_config {

inline constexpr std::uint64_t kMinDeadlineMs = 100;
inline constexpr std::uint64_t kMaxDeadlineMs = 5000;

// Model id trimmed, deadline clamped to 100..5000 ms, the style of the mode's entry in
// the styles map (default without one); no preferences, empty profile, no instruction.
polish::PolishConfig config_from_polish_settings(std::string_view model, std::uint64_t deadline_ms,
                                                 const std::map<std::string, std::string>& styles,
                                                 platform::focus::DictationMode mode);
inline polish::PolishConfig from_settings(const base::AppSettings& s, platform::focus::DictationMode mode) {
  return config_from_polish_settings(s.polish_model, s.polish_deadline_ms, s.polish_styles, mode);
}

}  // namespace dictation::polish_config
