#include "meetings/unitext.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace unitext {

namespace {

// Decodes the code point at `i` and advances `i`; a malformed sequence gives a negative value.
UChar32 next_cp(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

}  // namespace

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> out;
  int32_t i = 0;
  int32_t word_start = -1;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t at = i;
    const bool white = is_white(next_cp(text, i));
    if (white && word_start >= 0) {
      out.push_back(text.substr(word_start, at - word_start));
      word_start = -1;
    } else if (!white && word_start < 0) {
      word_start = at;
    }
  }
  if (word_start >= 0) out.push_back(text.substr(word_start));
  return out;
}

std::string_view trim_white(std::string_view text) {
  int32_t i = 0;
  int32_t first = -1;
  int32_t end = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t at = i;
    if (!is_white(next_cp(text, i))) {
      if (first < 0) first = at;
      end = i;
    }
  }
  if (first < 0) return {};
  return text.substr(first, end - first);
}

std::string alnum_lower(std::string_view text) {
  std::string out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const UChar32 c = next_cp(text, i);
    if (!is_alnum(c)) continue;
    // Full lower-case mapping of the single character (some map to several).
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, c);
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strToLower(lowered, 8, in, in_len, "", &status);
    if (U_FAILURE(status)) continue;
    int32_t j = 0;
    while (j < len) {
      UChar32 lc;
      U16_NEXT(lowered, j, len, lc);
      char buf[4];
      int32_t blen = 0;
      U8_APPEND_UNSAFE(buf, blen, lc);
      out.append(buf, blen);
    }
  }
  return out;
}

}  // namespace unitext

namespace meetings {

std::string one_line(std::string_view text) {
  std::string out;
  for (const auto word : unitext::split_white(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace meetings
