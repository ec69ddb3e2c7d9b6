#pragma once
// The formatting rules of the cleanup's "rules" stage: spoken lists and punctuation,
// the final period, the e-mail shape, paragraphs, and headings and lists from spoken
// structure. Each is total: it returns text (its input when nothing applies).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/cleanup_types.h"
#include "dictation/email_shape.h"
#include "dictation/structure.h"

namespace dictation {

// Spoken lists ("first … second …", "one … two …", "1. … 2. …", "also … plus …")
// become numbered or bulleted lists when the take plainly announces one.
std::string format_dictation(std::string_view text);
// Spoken punctuation and layout words ("comma", "new paragraph") become their marks;
// Code takes are left alone.
std::string apply_spoken_marks(std::string_view text, platform::focus::DictationMode mode);
std::string apply_marks_to_line(std::string_view line);
// A short single-line casual or chat take loses its final period.
std::string strip_trailing_period(std::string_view text, platform::focus::DictationMode mode,
                                  storage::polish_style::Style style);

// The list written out: the introduction (with a ":" unless it ends a sentence), then
// one item a line, "- " or "1. ", "2. ", …; none when an item comes out empty.
std::optional<std::string> render_list(const std::vector<std::string_view>& intro,
                                       const std::vector<std::vector<std::string_view>>& items, bool bulleted);
// An item trimmed of stray punctuation at its ends (a lone final period included) and
// capitalised.
std::string clean_item(std::string_view text);
// "one"/"first"/"firstly" … "ten"/"tenth" by token core: 1 to 10, or none.
std::optional<int> cue_value(std::string_view core);
// "1.", "2)", "+3." (1 to 10): the value, or none.
std::optional<int> digit_cue_value(std::string_view token);
// The token's core with every "-" read as a space ("em-dash" → "em dash").
std::string mark_token_key(std::string_view token);

}  // namespace dictation
