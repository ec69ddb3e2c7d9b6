#include "dictation/polish_config.h"

#include "storage/polish_style.h"
#include "storage/user_context.h"

namespace dictation::polish_config {

polish::PolishConfig with_preferences(polish::PolishConfig config, const std::vector<std::string>& rules) {
  config.preferences = storage::polish_style::bound_preferences(rules);
  return config;
}

polish::PolishConfig with_profile(polish::PolishConfig config, storage::polish_style::StyleProfile profile) {
  config.profile = std::move(profile);
  return config;
}

polish::PolishConfig for_take(storage::db::Database& db, const base::AppSettings& settings,
                              const zuzez_prefs::PolishContext& take) {
  auto config = with_preferences(from_settings(settings, take.mode), zuzez_prefs::matching_zuzez_preferences(db, take));
  return with_profile(std::move(config), storage::db::style_profile(db));
}

}  // namespace dictation::polish_config
