#include "notes/polish_config.h"

#include <algorithm>

#include "dictation/chars.h"
#include "notes/polish_stage.h"

namespace polish {

PolishConfig config_from_polish_settings(std::string_view model, std::uint64_t deadline_ms,
                                         const std::map<std::string, std::string>& styles,
                                         dictation::DictationMode mode) {
  PolishConfig c;
  c.model = std::string(dictation::chars::trim(model));
  c.deadline_ms = std::clamp(deadline_ms, kMinDeadlineMs, kMaxDeadlineMs);
  const auto it = styles.find(std::string(mode_text(mode)));
  c.style = dictation::style_from_setting(it == styles.end() ? std::string_view() : std::string_view(it->second));
  return c;
}

PolishConfig with_preferences(PolishConfig config, const std::vector<std::string>& rules) {
  config.preferences = polish_protocol::bound_preferences(rules);
  return config;
}

PolishConfig with_profile(PolishConfig config, StyleProfile profile) {
  config.profile = std::move(profile);
  return config;
}

}  // namespace polish
