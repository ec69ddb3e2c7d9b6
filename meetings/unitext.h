#pragma once
// Word-level text helpers shared by window merging and progress counting. A word is a
// maximal run of characters that are not Unicode White_Space; malformed UTF-8 bytes
// count as word characters so nothing is silently lost.
#include <string>
#include <string_view>
#include <vector>

namespace unitext {

// The words of `text`, in order, as views into it.
std::vector<std::string_view> split_white(std::string_view text);

// `text` without leading and trailing white space.
std::string_view trim_white(std::string_view text);

// The letters and digits of `text`, lower-cased; everything else is dropped, so
// "Hello," and "hello" compare equal and a lone dash becomes empty.
std::string alnum_lower(std::string_view text);

}  // namespace unitext

namespace meetings {

// The words of `text` joined with single spaces: every run of white space, line breaks
// included, becomes one space, and the ends are trimmed.
std::string one_line(std::string_view text);

}  // namespace meetings
