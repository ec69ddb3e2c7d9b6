#include "storage/history_query.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace storage::db {

std::string fts_prefix_query(std::string_view query) {
  std::string out;
  auto write_token = [&](std::string_view token) {
    if (token.empty()) return;
    if (!out.empty()) out += ' ';
    out += '"';
    for (char ch : token)
      if (ch != '"') out += ch;  // a quote would end the FTS5 string early
    out += "\"*";
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(query.data());
  const auto size = static_cast<int32_t>(query.size());
  int32_t token_start = 0;
  for (int32_t i = 0; i < size;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      write_token(query.substr(static_cast<size_t>(token_start), static_cast<size_t>(at - token_start)));
      token_start = i;
    }
  }
  write_token(query.substr(static_cast<size_t>(token_start)));
  return out;
}

}  // namespace storage::db
