#include "storage/text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace db::text {

namespace {

constexpr std::size_t kPreviewChars = 140;

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::int32_t next_char(std::string_view s, std::size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    std::size_t at = i;
    if (!is_space(next_char(s, i))) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

std::string_view trim_to(std::string_view s, bool (*keep)(std::int32_t)) {
  std::size_t begin = std::string_view::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (keep(next_char(s, i))) {
      if (begin == std::string_view::npos) begin = at;
      end = i;
    }
  }
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const bool space = is_space(next_char(s, i));
    if (!space && !in_word) start = at;
    if (space && in_word) out.push_back(s.substr(start, at - start));
    in_word = !space;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::size_t word_count(std::string_view s) {
  std::size_t words = 0, i = 0;
  bool in_word = false;
  while (i < s.size()) {
    bool space = is_space(next_char(s, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string to_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    next_char(s, i);
    ++n;
  }
  return n;
}

bool is_upper(std::int32_t c) {
  if (c >= 'A' && c <= 'Z') return true;
  return c >= 0x80 && u_hasBinaryProperty(c, UCHAR_UPPERCASE);
}

bool is_alnum(std::int32_t c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_jargon_token(std::string_view token) {
  if (token.size() < 3 || token.size() > 48) return false;
  bool only_digits = true, has_digit = false, has_joiner = false;
  for (char ch : token) {
    bool digit = ch >= '0' && ch <= '9';
    only_digits = only_digits && digit;
    has_digit = has_digit || digit;
    has_joiner = has_joiner || ch == '_' || ch == '-';
  }
  if (only_digits) return false;
  if (has_joiner || has_digit) return true;
  std::size_t i = 0;
  next_char(token, i);  // the first character may be uppercase: names are not jargon
  while (i < token.size())
    if (is_upper(next_char(token, i))) return true;
  return false;
}

std::string note_preview(std::string_view content) {
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) {
      std::size_t i = 0, n = 0;
      while (i < line.size() && n < kPreviewChars) {
        next_char(line, i);
        ++n;
      }
      return std::string(line.substr(0, i));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

}  // namespace db::text
