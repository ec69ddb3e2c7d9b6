#include "storage/vocab_harvest.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/timefmt.h"
#include "storage/dt.h"
#include "base/text.h"

namespace storage::db {

namespace {

bool is_separator(UChar32 c) {
  if (c < 0) return false;
  switch (c) {
    case '.': case ',': case '!': case '?': case ';': case ':': case '(': case ')':
    case '[': case ']': case '{': case '}': case '"': case '\'': case '`':
      return true;
    default:
      return u_isUWhiteSpace(c);
  }
}

// Letters, digits, "_" and "-" belong to a token; anything else at its ends is noise.
bool is_token_char(UChar32 c) {
  return c == '_' || c == '-' || base::text::is_alnum(c);
}

}  // namespace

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
  base::text::next(token, i);  // the first character may be uppercase: names are not jargon
  while (i < token.size())
    if (base::text::is_upper(base::text::next(token, i))) return true;
  return false;
}

std::string_view token_trim(std::string_view piece) {
  return base::text::trim_to(piece, is_token_char);
}

std::vector<std::string> harvest_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  auto consider = [&](std::string_view piece) {
    auto token = token_trim(piece);
    if (is_jargon_token(token)) tokens.emplace_back(token);
  };
  std::size_t piece_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (is_separator(base::text::next(text, i))) {
      consider(text.substr(piece_start, at - piece_start));
      piece_start = i;
    }
  }
  consider(text.substr(piece_start));

  std::sort(tokens.begin(), tokens.end());  // std::string orders by bytes
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  if (tokens.size() > kMaxHarvestTokens) tokens.resize(kMaxHarvestTokens);
  return tokens;
}

std::expected<std::int64_t, std::string> learn_from_transcript_tx(Connection& conn, std::string_view text) {
  const auto tokens = harvest_tokens(text);
  if (tokens.empty()) return 0;
  const std::string now = now_text();
  // The term column is unique without regard to ASCII case: an existing spelling of the
  // token, whatever its source, only gains a hit.
  auto st = conn.prepare(
      "INSERT INTO dictionary (id, term, preferred, hits, created_at, source) "
      "VALUES (?1, ?2, NULL, 1, ?3, 'harvest') "
      "ON CONFLICT(term) DO UPDATE SET hits = hits + 1");
  if (!st) return std::unexpected(st.error());
  std::int64_t written = 0;
  for (const auto& token : tokens) {
    st->reset();
    if (auto b = st->bind(base::timefmt::uuid_v4(), token, now); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    written += conn.changes();
  }
  return written;
}

}  // namespace storage::db
