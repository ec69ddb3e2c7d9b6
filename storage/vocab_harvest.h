#pragma once
// Learning the user's vocabulary from what they dictate: name- and jargon-like tokens
// of every stored transcript go into the dictionary as "harvest" rows, or raise the
// hits of the row that already holds them, so the recognition hint favours the words
// the user actually says.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql.h"

namespace storage::db {

// At most this many tokens are harvested from one transcript.
inline constexpr std::size_t kMaxHarvestTokens = 40;

// Whether a token looks like a name or technical term: 3 to 48 bytes, not only ASCII
// digits, and holding "_" or "-", an ASCII digit, or an uppercase character after its
// first character ("GitHub", "gpt-4o", "H100"; not "Kubernetes", "2024", "OK").
bool is_jargon_token(std::string_view token);

// `piece` without the characters at either end that are neither letters, digits, "_"
// nor "-"; inner characters stay. Blank when nothing is left.
std::string_view token_trim(std::string_view piece);

// The tokens of `text` worth harvesting: cut at white space and sentence punctuation,
// trimmed of symbols at both ends, kept when they look like jargon; sorted by bytes,
// exact duplicates dropped, the first kMaxHarvestTokens kept.
std::vector<std::string> harvest_tokens(std::string_view text);

// Writes the harvest of `text` on the caller's open transaction (the caller holds the
// store's lock). Answers the number of dictionary rows written; the first failing
// statement ends the call with its error.
std::expected<std::int64_t, std::string> learn_from_transcript_tx(Connection& conn, std::string_view text);

}  // namespace storage::db
