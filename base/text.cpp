#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace base::text {

std::int32_t next(std::string_view s, std::size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

std::int32_t prev(std::string_view s, std::size_t& end) {
  int32_t pos = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
  end = static_cast<std::size_t>(pos);
  return c;
}

std::int32_t first(std::string_view s) {
  std::size_t i = 0;
  return s.empty() ? -1 : next(s, i);
}

std::int32_t last(std::string_view s) {
  std::size_t end = s.size();
  return s.empty() ? -1 : prev(s, end);
}

bool is_space(std::int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_alpha(std::int32_t c) { return c >= 0 && u_isUAlphabetic(c); }

bool is_alnum(std::int32_t c) {
  if (c < 0) return false;
  if (u_isUAlphabetic(c)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_upper(std::int32_t c) { return c >= 0 && u_isUUppercase(c); }

bool is_lower(std::int32_t c) { return c >= 0 && u_isULowercase(c); }

bool is_ascii_alnum(std::int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

namespace {
std::string case_mapped(std::string_view s, bool to_upper) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (to_upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}
}  // namespace

std::string lower(std::string_view s) { return case_mapped(s, false); }

std::string upper(std::string_view s) { return case_mapped(s, true); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = ascii_lower(ch);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (ascii_lower(a[k]) != ascii_lower(b[k])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string alnum_lower(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const UChar32 c = next(s, i);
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

std::string encode(std::int32_t c) {
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  char buf[4];
  int32_t len = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, c);
  return std::string(buf, static_cast<std::size_t>(len));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    next(s, i);
    ++n;
  }
  return n;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    std::size_t at = i;
    if (!is_space(next(s, i))) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (!is_space(next(s, i))) return s.substr(at);
  }
  return s.substr(s.size());
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t at = end;
    if (!is_space(prev(s, end))) return s.substr(0, at);
  }
  return s.substr(0, 0);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string_view trim_to(std::string_view s, bool (*keep)(std::int32_t)) {
  std::size_t begin = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (keep(next(s, i))) {
      if (begin == std::string_view::npos) begin = at;
      end = i;
    }
  }
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, end - begin);
}

std::string_view trim_start_marks(std::string_view s, std::string_view marks) {
  for (s = trim_start(s); !s.empty() && marks.find(s.front()) != s.npos; s = trim_start(s.substr(1))) {
  }
  return s;
}

std::string_view trim_end_marks(std::string_view s, std::string_view marks) {
  for (s = trim_end(s); !s.empty() && marks.find(s.back()) != s.npos; s = trim_end(s.substr(0, s.size() - 1))) {
  }
  return s;
}

bool is_ascii_space(char c) { return kAsciiSpace.find(c) != std::string_view::npos; }

std::string_view trim_ascii_start(std::string_view s, std::string_view set) {
  const auto b = s.find_first_not_of(set);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::string_view trim_ascii_end(std::string_view s, std::string_view set) {
  const auto e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string_view trim_ascii(std::string_view s, std::string_view set) {
  return trim_ascii_end(trim_ascii_start(s, set), set);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < s.size()) {
    std::size_t at = i;
    bool space = is_space(next(s, i));
    if (!space && !in_token) start = at;
    if (space && in_token) out.push_back(s.substr(start, at - start));
    in_token = !space;
  }
  if (in_token) out.push_back(s.substr(start));
  return out;
}

std::size_t word_count(std::string_view s) {
  std::size_t n = 0, i = 0;
  bool in_word = false;
  while (i < s.size()) {
    const bool space = is_space(next(s, i));
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::string one_line(std::string_view s) {
  std::string out;
  for (const auto word : words(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::string join(const std::vector<std::string_view>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0) out += separator;
    out += pieces[k];
  }
  return out;
}

std::string capitalize(std::string_view s) {
  if (s.empty()) return {};
  std::size_t i = 0;
  std::int32_t c = next(s, i);
  if (c < 0) return std::string(s);
  return upper(s.substr(0, i)) + std::string(s.substr(i));
}

}  // namespace base::text
