#include "storage/vocab_harvest.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/timefmt.h"
#include "storage/dt.h"
#include "storage/text.h"

namespace db {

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
bool is_token_char(UChar32 c) { return c == '_' || c == '-' || text::is_alnum(c); }

}  // namespace

std::string_view token_trim(std::string_view piece) { return text::trim_to(piece, is_token_char); }

std::vector<std::string> harvest_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  auto consider = [&](std::string_view piece) {
    auto token = token_trim(piece);
    if (text::is_jargon_token(token)) tokens.emplace_back(token);
  };
  std::size_t piece_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (is_separator(text::next_char(text, i))) {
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
    if (auto b = st->bind(timefmt::uuid_v4(), token, now); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    written += conn.changes();
  }
  return written;
}

}  // namespace db
