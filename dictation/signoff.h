#pragma once
// Whether a text already closes like a letter ("Best regards," on its last line).
#include <string_view>

namespace dictation {

// The last non-blank line, trimmed, ends with "," and is, without that comma, one of
// the usual sign-offs ("best", "thanks", "kind regards", "thank you so much", …).
bool ends_with_signoff_line(std::string_view text);

}  // namespace dictation
