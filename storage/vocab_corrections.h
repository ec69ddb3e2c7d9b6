#pragma once
// Learning from the user's corrections: when a history entry is edited, the words the
// user put in that look like names or jargon become suggestions (candidates), each with
// the word it replaced when the diff pairs one. The user promotes a suggestion into the
// dictionary (a rewrite rule when it replaced a word, a plain term otherwise) or
// dismisses it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db.h"
#include "storage/dictionary.h"

namespace storage::db {

inline constexpr std::string_view kEmptyCorrection = "empty correction";
// Texts longer than this many words are saved without learning from them.
inline constexpr std::size_t kMaxDiffWords = 800;
inline constexpr std::size_t kMaxCorrections = 20;
// The suggestion list the pages show.
inline constexpr std::int64_t kCandidateListSize = 12;

// One finding of the correction diff: the word the user wrote and the word it replaced.
struct Correction {
  std::string term;
  std::optional<std::string> wrong;
  friend bool operator==(const Correction&, const Correction&) = default;
};

struct DictCandidate {
  std::string id;
  std::string term;
  std::optional<std::string> wrong;
  std::int64_t use_count = 0;
  Instant created_at{};
  friend bool operator==(const DictCandidate&, const DictCandidate&) = default;
};
// {"id", "term", "wrong", "useCount", "createdAt"}, in this order.
nlohmann::ordered_json to_json(const DictCandidate& c);

// Compares the two texts word by word (words token-trimmed, compared byte for byte)
// and answers the inserted words that qualify (2 to 48 characters, not only digits, and
// capitalised or jargon-like), each paired with the removed word at the same place of
// its stretch. Consecutive repeats are dropped; at most kMaxCorrections. Either text
// over kMaxDiffWords words gives none.
std::vector<Correction> diff_corrections(std::string_view stored, std::string_view edited);

// Replaces entry `id`'s text with the trimmed edit (keeping the text from before the
// first edit), records a candidate for each correction the dictionary does not already
// hold, then rebuilds the daily statistics. Answers every correction found. An edit
// equal to the stored text (both trimmed) changes nothing and answers none.
std::expected<std::vector<Correction>, std::string> record_correction(Database& db, std::string_view id,
                                                                      std::string_view edited);

// The `n` candidates not dismissed, most used first, then newest first.
std::expected<std::vector<DictCandidate>, std::string> list_dict_candidates(Database& db, std::int64_t n);

// An id no candidate holds succeeds.
std::expected<void, std::string> dismiss_dict_candidate(Database& db, std::string_view id);

// Adds the candidate to the dictionary (through add_dictionary_term) and removes it
// from the suggestions. Not atomic: when the removal fails the dictionary row stays.
std::expected<DictEntry, std::string> promote_dict_candidate(Database& db, std::string_view id);

}  // namespace storage::db
