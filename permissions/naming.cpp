#include "permissions/naming.h"

#include <mutex>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/logging.h"
#include "base/text.h"
#include "permissions/perm_truth.h"

namespace permissions {
namespace {

bool word_char(UChar32 c) {
  if (c == '_') return true;
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The whole character before byte offset `at` (-1 at the start of the text).
UChar32 char_before(std::string_view s, std::size_t at) {
  if (at == 0) return -1;
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  return c;
}

UChar32 char_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return -1;
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

std::string name_product(std::string_view text, std::string_view stem) {
  stem = base::text::trim_ascii(stem);
  const std::string_view word = perm_truth::kProductWord;
  if (stem.empty() || stem == word) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto at = text.find(word, pos);
    if (at == std::string_view::npos) break;
    out.append(text, pos, at - pos);
    if (text.substr(at).starts_with(stem)) {
      out += stem;
      pos = at + stem.size();
    } else if (word_char(char_before(text, at)) || word_char(char_at(text, at + word.size()))) {
      out += word;
      pos = at + word.size();
    } else {
      out += stem;
      pos = at + word.size();
    }
  }
  if (pos < text.size()) out.append(text, pos);
  return out;
}

std::string named(std::string_view text) {
  return name_product(text, perm_truth::product_name());
}

void log_product_name_once(std::string_view display_name) {
  static std::once_flag once;
  std::call_once(once, [&] {
    base::logging::info("murmel::permissions",
                        "permissions product_name product=\"{}\" source=bundle_stem test_channel={}", display_name,
                        display_name != perm_truth::kProductWord);
  });
}

}  // namespace permissions
