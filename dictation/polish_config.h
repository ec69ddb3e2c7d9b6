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

namespace db { class Database; }

namespace polish {

// The configuration with these preference rules, bounded.
PolishConfig with_preferences(PolishConfig config, const std::vector<std::string>& rules);
// The configuration with this writing style.
PolishConfig with_profile(PolishConfig config, StyleProfile profile);

// The configuration of one take in `take`'s mode: the settings, the stored voice
// preferences that match the take, and the writing samples and custom rules. A store
// that cannot be read gives no preferences or style (it is logged), never a failure.
PolishConfig for_take(db::Database& db, const murmel::AppSettings& settings, const zuzez_prefs::PolishContext& take);

}  // namespace polish
