#include "notes/polish_config.h"

#include <algorithm>

#include "dictation/chars.h"
#include "notes/polish_stage.h"

namespace polish {

PolishConfig with_preferences(PolishConfig config, const std::vector<std::string>& rules) {
  config.preferences = polish_protocol::bound_preferences(rules);
  return config;
}

PolishConfig with_profile(PolishConfig config, StyleProfile profile) {
  config.profile = std::move(profile);
  return config;
}

}  // namespace polish
