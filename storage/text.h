#pragma once
// Unicode text rules the store applies to what users write: trimming and word counts
// by the White_Space property, full lower-casing, the jargon test and note previews.
// Text is UTF-8; a byte that is not valid UTF-8 counts as an ordinary character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace db::text {

// Decodes the character at byte `i` and moves `i` past it; a byte that is not valid
// UTF-8 gives a negative value and moves one byte.
std::int32_t next_char(std::string_view s, std::size_t& i);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);
// Number of runs of non-white-space characters.
std::size_t word_count(std::string_view s);
// Full Unicode lower-casing with the default (root) mapping.
std::string to_lower(std::string_view s);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);

// Whether a token looks like a name or technical term: 3 to 48 bytes, not only ASCII
// digits, and holding "_" or "-", an ASCII digit, or an uppercase character after its
// first character ("GitHub", "gpt-4o", "H100"; not "Kubernetes", "2024", "OK").
bool is_jargon_token(std::string_view token);

// The first non-blank line of a note's content, trimmed, cut to 140 characters; "" when
// every line is blank.
std::string note_preview(std::string_view content);

}  // namespace db::text
