#pragma once
// What one polish call needs besides the text, built fresh for every take: the settings
// part (model, time budget, style) from dictation's polish settings, then the voice
// preferences and the user's writing style.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "dictation/polish_seam.h"
#include "dictation/polish_settings.h"

namespace polish {

// The configuration with these preference rules, bounded.
PolishConfig with_preferences(PolishConfig config, const std::vector<std::string>& rules);
// The configuration with this writing style.
PolishConfig with_profile(PolishConfig config, StyleProfile profile);

}  // namespace polish
