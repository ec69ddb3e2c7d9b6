#include "dictation/chars.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "storage/text.h"

namespace dictation::chars {

std::int32_t next(std::string_view s, std::size_t& i) { return db::text::next_char(s, i); }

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

std::string lower(std::string_view s) { return db::text::to_lower(s); }

std::string upper(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  for (std::size_t k = 0; k < a.size(); ++k)
    if (fold(a[k]) != fold(b[k])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string encode(std::int32_t c) {
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  char buf[4];
  int32_t len = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, c);
  return std::string(buf, static_cast<std::size_t>(len));
}

std::size_t count(std::string_view s) { return db::text::char_count(s); }

std::string_view trim(std::string_view s) { return db::text::trim(s); }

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

std::vector<std::string_view> tokens(std::string_view s) {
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

}  // namespace dictation::chars
