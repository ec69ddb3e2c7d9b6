#pragma once
// Spoken self-corrections ("meet on Monday, no wait, Tuesday"), comma-delimited filler
// phrases and hesitation sounds, removed from English takes before any formatting.
// Works on words and punctuation only and never adds a word.
#include <string>
#include <string_view>

#include "base/text.h"

namespace dictation {

// The first character upper-cased by the full mapping, the rest unchanged.
using base::text::capitalize;

// Resolves correction cues, collapses "X actually Y" for dates and numbers, drops
// fillers between commas and hesitation words, and puts the text on one line with
// single spaces. Falls back to the trimmed input when nothing would be left.
std::string clean_backtrack(std::string_view text);

// The token without the non-alphanumeric characters at its ends, lower-cased: the unit
// every cleanup word list is compared on. Empty when the token has no letter or digit.
std::string token_core(std::string_view token);

enum class TokenCategory { Weekday, Month, Number, Other };
// Weekday and month names by core ("march" and "may" are ordinary words and never
// months); Number for a run of ASCII digits with only punctuation around it.
TokenCategory token_category(std::string_view token);

}  // namespace dictation
