#include "dictation/polish_settings.h"

#include <algorithm>

#include "dictation/chars.h"
#include "dictation/cleanup_types.h"

namespace polish {

PolishConfig config_from_polish_settings(std::string_view model, std::uint64_t deadline_ms,
                                         const std::map<std::string, std::string>& styles,
                                         dictation::DictationMode mode) {
  PolishConfig c;
  c.model = std::string(dictation::chars::trim(model));
  c.deadline_ms = std::clamp(deadline_ms, kMinDeadlineMs, kMaxDeadlineMs);
  const auto it = styles.find(dictation::chars::lower(dictation::debug_name(mode)));
  c.style = dictation::style_from_setting(it == styles.end() ? std::string_view() : std::string_view(it->second));
  return c;
}

}  // namespace polish
