#pragma once
// Character rules the cleanup stages share: white space, letters and digits by their
// Unicode properties, full case mappings, and tokens (runs of non-white-space).
// Text is UTF-8; a byte that is not valid UTF-8 is an ordinary character that is
// neither white space nor a letter, and is copied through unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dictation::chars {

// The character at byte `i`, moving `i` past it (negative for an invalid byte).
std::int32_t next(std::string_view s, std::size_t& i);
// The character that ends at byte `end`, moving `end` to its first byte.
std::int32_t prev(std::string_view s, std::size_t& end);
// The first and last character (negative when `s` is empty).
std::int32_t first(std::string_view s);
std::int32_t last(std::string_view s);

bool is_space(std::int32_t c);
// Unicode alphabetic.
bool is_alpha(std::int32_t c);
// Unicode alphabetic or numeric (decimal, letter or other numbers).
bool is_alnum(std::int32_t c);
bool is_upper(std::int32_t c);
bool is_lower(std::int32_t c);
bool is_ascii_alnum(std::int32_t c);

// Full case mappings with the root locale ("ß" upper-cases to "SS").
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// UTF-8 of one character (an invalid value encodes as U+FFFD).
std::string encode(std::int32_t c);
// Number of characters.
std::size_t count(std::string_view s);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Empty after trimming white space.
bool is_blank(std::string_view s);

// Runs of non-white-space characters, as views into `s`.
std::vector<std::string_view> tokens(std::string_view s);
// The lines of `s`, cut at each "\n" with a "\r" before it dropped; empty lines
// included, and always at least one.
std::vector<std::string_view> lines(std::string_view s);
// The pieces joined with `separator` between them.
std::string join(const std::vector<std::string_view>& pieces, std::string_view separator = " ");

// The first character upper-cased by the full mapping (it may become several
// characters), the rest unchanged; empty stays empty.
std::string capitalize(std::string_view s);

}  // namespace dictation::chars
