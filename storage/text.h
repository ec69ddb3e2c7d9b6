#pragma once
// Unicode text rules the store applies to what users write: trimming and word counts
// by the White_Space property, full lower-casing, the jargon test and note previews.
// Text is UTF-8; a byte that is not valid UTF-8 counts as an ordinary character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace db::text {

// Decodes the character at byte `i` and moves `i` past it; a byte that is not valid
// UTF-8 gives a negative value and moves one byte.
std::int32_t next_char(std::string_view s, std::size_t& i);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);
// The part of `s` from its first to its last character for which `keep` holds; blank
// when there is none. Characters inside stay whatever they are.
std::string_view trim_to(std::string_view s, bool (*keep)(std::int32_t));
// The runs of non-white-space characters, in order.
std::vector<std::string_view> words(std::string_view s);
// Number of runs of non-white-space characters.
std::size_t word_count(std::string_view s);
// Full Unicode lower-casing with the default (root) mapping.
std::string to_lower(std::string_view s);
// A to Z lowered to a to z; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// Equal when A to Z and a to z are taken as the same; every other byte must match.
bool ascii_iequal(std::string_view a, std::string_view b);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
// Whether a decoded character is uppercase: ASCII A to Z, or a non-ASCII character
// with the Unicode Uppercase property.
bool is_upper(std::int32_t c);
// Whether a decoded character (next_char) is a letter or a digit: Unicode Alphabetic,
// or a decimal, letter or other number.
bool is_alnum(std::int32_t c);

// Whether a token looks like a name or technical term: 3 to 48 bytes, not only ASCII
// digits, and holding "_" or "-", an ASCII digit, or an uppercase character after its
// first character ("GitHub", "gpt-4o", "H100"; not "Kubernetes", "2024", "OK").
bool is_jargon_token(std::string_view token);

// The first non-blank line of a note's content, trimmed, cut to 140 characters; "" when
// every line is blank.
std::string note_preview(std::string_view content);

}  // namespace db::text
