#include "dictation/polish_settings.h"

#include <algorithm>

#include "base/text.h"
#include "dictation/cleanup_types.h"

namespace dictation::polish_config {

polish::PolishConfig config_from_polish_settings(std::string_view model, std::uint64_t deadline_ms,
                                                 const std::map<std::string, std::string>& styles,
                                                 platform::focus::DictationMode mode) {
  polish::PolishConfig c;
  c.model = std::string(base::text::trim(model));
  c.deadline_ms = std::clamp(deadline_ms, kMinDeadlineMs, kMaxDeadlineMs);
  const auto it = styles.find(base::text::lower(dictation::debug_name(mode)));
  c.style = dictation::style_from_setting(it == styles.end() ? std::string_view() : std::string_view(it->second));
  return c;
}

}  // namespace dictation::polish_config
