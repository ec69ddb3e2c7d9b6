#pragma once
// Text rules every module shares: characters by their Unicode properties (white space,
// letters, digits, case), full case mappings, trimming, words (runs of non-white-space)
// and lines. Text is UTF-8; a byte that is not valid UTF-8 is an ordinary character that
// is neither white space nor a letter, and is copied through unchanged (the full case
// mappings alone turn it into U+FFFD), so nothing is silently lost.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// The character at byte `i`, moving `i` past it (negative for an invalid byte, which
// moves one byte).
std::int32_t next(std::string_view s, std::size_t& i);
// The character that ends at byte `end`, moving `end` to its first byte.
std::int32_t prev(std::string_view s, std::size_t& end);
// The first and last character (negative when `s` is empty).
std::int32_t first(std::string_view s);
std::int32_t last(std::string_view s);

// Unicode White_Space.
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
// ASCII letters only; every other byte is kept. Locale-free, so a name, a scheme or a
// file ending folds the same on every desktop.
inline constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);
// Equal when A to Z and a to z are taken as the same; every other byte must match.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);
bool ascii_iends_with(std::string_view s, std::string_view suffix);
// The letters and digits of `s`, each lower-cased by its full mapping; everything else
// is dropped, so "Hello," and "hello" compare equal and a lone dash becomes empty.
std::string alnum_lower(std::string_view s);

// UTF-8 of one character (an invalid value encodes as U+FFFD).
std::string encode(std::int32_t c);
// Number of characters (Unicode scalar values; an invalid byte counts as one).
std::size_t char_count(std::string_view s);

// Unicode white space removed at both ends, at the start, at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Empty after trimming white space.
bool is_blank(std::string_view s);
// The part of `s` from its first to its last character for which `keep` holds; blank
// when there is none. Characters inside stay whatever they are.
std::string_view trim_to(std::string_view s, bool (*keep)(std::int32_t));

// White space and the given ASCII marks dropped from the start (or the end), in any
// mix: ", . hello" with marks ",." starts at "hello".
std::string_view trim_start_marks(std::string_view s, std::string_view marks);
std::string_view trim_end_marks(std::string_view s, std::string_view marks);

// The six ASCII white-space bytes (space, tab, line feed, vertical tab, form feed,
// carriage return): what the C library's isspace answers for a single byte. Formats
// and protocols that define their own white space trim by bytes, never by characters.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
bool is_ascii_space(char c);
// The bytes of `set` removed at both ends, at the start, at the end.
std::string_view trim_ascii(std::string_view s, std::string_view set = kAsciiSpace);
std::string_view trim_ascii_start(std::string_view s, std::string_view set = kAsciiSpace);
std::string_view trim_ascii_end(std::string_view s, std::string_view set = kAsciiSpace);

// Runs of non-white-space characters, as views into `s`.
std::vector<std::string_view> words(std::string_view s);
// Number of runs of non-white-space characters.
std::size_t word_count(std::string_view s);
// The words of `s` joined with single spaces: every run of white space, line breaks
// included, becomes one space, and the ends are trimmed.
std::string one_line(std::string_view s);
// The lines of `s`, cut at each "\n" with a "\r" before it dropped; empty lines
// included, and always at least one.
std::vector<std::string_view> lines(std::string_view s);
// The pieces joined with `separator` between them.
std::string join(const std::vector<std::string_view>& pieces, std::string_view separator = " ");

// The first character upper-cased by the full mapping (it may become several
// characters), the rest unchanged; empty stays empty.
std::string capitalize(std::string_view s);

}  // namespace base::text
