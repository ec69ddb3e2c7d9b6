#pragma once
// What one polish call needs besides the text, built fresh for every take: the settings
// part (model, time budget, style) from dictation's polish settings, then the voice
// preferences that match the take and the user's writing style from the store.
#include <string>
#include <vector>

#include "base/settings.h"
#include "dictation/polish_settings.h"
#include "dictation/zuzez_prefs.h"
#include "polish/polish_seam.h"

namespace storage::db { class Database; }

namespace dictation::polish_config {

// The configuration with these preference rules, bounded.
polish::PolishConfig with_preferences(polish::PolishConfig config, const std::vector<std::string>& rules);
// The configuration with this writing style.
polish::PolishConfig with_profile(polish::PolishConfig config, storage::polish_style::StyleProfile profile);

// The configuration of one take in `take`'s mode: the settings, the stored voice
// preferences that match the take, and the writing samples and custom rules. A store
// that cannot be read gives no preferences or style (it is logged), never a failure.
polish::PolishConfig for_take(storage::db::Database& db, const base::AppSettings& settings,
                              const zuzez_prefs::PolishContext& take);

}  // namespace dictation::polish_config
