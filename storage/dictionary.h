#pragma once
// The user dictionary: words and names dictation should get right. A term with a
// preferred written form is a rewrite rule (as the recogniser writes it → as the user
// wants it); every term feeds the recognition hint that the decoder is given.
//
// Each operation takes the store's lock through the handle for its whole run and writes
// with single statements in autocommit mode.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db.h"

namespace storage::db {

inline constexpr std::string_view kEmptyTerm = "empty term";
inline constexpr std::string_view kNoSuchTerm = "no such dictionary term";

// One dictionary row as the pages see it (the row's source stays inside the store).
struct DictEntry {
  std::string id;
  std::string term;
  std::optional<std::string> preferred;  // "" is possible and means no rewrite
  std::int64_t hits = 0;
  Instant created_at{};
  bool starred = false;
  friend bool operator==(const DictEntry&, const DictEntry&) = default;
};
// {"id", "term", "preferred", "hits", "createdAt", "starred"}, in this order.
nlohmann::ordered_json to_json(const DictEntry& e);

// Starred first, then most hits, then term ignoring ASCII case.
std::expected<std::vector<DictEntry>, std::string> list_dictionary(Database& db);

// Stores the trimmed term as a manual entry with `preferred` as given (not trimmed). A
// term that exists in any letter case is updated in place: it takes the new preferred
// form (none clears it) and becomes manual, keeping its id, letters, hits and star.
// Answers the row as stored, so its id names the row later edits reach.
std::expected<DictEntry, std::string> add_dictionary_term(Database& db, std::string_view term,
                                                          std::optional<std::string_view> preferred);

// Sets the row's trimmed term and its trimmed preferred form (blank stored as none) and
// makes it manual. A term another row holds in any case fails with the store's
// unique-constraint error.
std::expected<void, std::string> update_dictionary_term(Database& db, std::string_view id, std::string_view term,
                                                        std::optional<std::string_view> preferred);

// An id no row holds succeeds.
std::expected<void, std::string> delete_dictionary_term(Database& db, std::string_view id);

std::expected<void, std::string> set_dictionary_starred(Database& db, std::string_view id, bool starred);

// The recognition hint: at most `n` written forms (the preferred form when set, else the
// term) of the highest-ranked rows (starred, then hits, then oldest), the first form of
// a word kept ignoring case, ordered lowest-ranked first so the most important is last.
// A negative `n` asks for none.
std::expected<std::vector<std::string>, std::string> bias_terms(Database& db, std::int64_t n);

// Rewrites whole words matching a rule's term (ASCII letters compared without case,
// punctuation around the word kept) to the preferred form, and counts one hit per rule
// that changed the text. A rule whose term occurs in the text rebuilds it from its
// words, joined by single spaces. Fails only when the rules cannot be read.
std::expected<std::string, std::string> apply_dictionary(Database& db, std::string_view text);

}  // namespace storage::db
