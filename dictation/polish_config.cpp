#include "dictation/polish_config.h"

#include "storage/polish_style.h"
#include "storage/user_context.h"

namespace polish {

PolishConfig with_preferences(PolishConfig config, const std::vector<std::string>& rules) {
  config.preferences = polish_protocol::bound_preferences(rules);
  return config;
}

PolishConfig with_profile(PolishConfig config, StyleProfile profile) {
  config.profile = std::move(profile);
  return config;
}

PolishConfig for_take(db::Database& db, const murmel::AppSettings& settings, const zuzez_prefs::PolishContext& take) {
  auto config = with_preferences(from_settings(settings, take.mode), zuzez_prefs::matching_zuzez_preferences(db, take));
  return with_profile(std::move(config), db::style_profile(db));
}

}  // namespace polish
