#pragma once
// The plain English heuristics the notes checks are built from: character classes, the
// three word rules, the sentence splitter, and the tests that recognise a completion
// claim, a question, an open decision, an imperative, a commitment, a person's name, an
// action's owner and a clause that is only courtesy. Pure functions of their texts;
// comparisons are on exact bytes, so callers pass lower-cased text where a test says so.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace meeting_notes::summarize {

// One decoded character and where its bytes are.
struct CodePoint {
  std::int32_t c;
  std::size_t at;
  std::size_t len;
};
std::vector<CodePoint> code_points(std::string_view text);

// Strips leading and trailing characters for which `keep` is false.
template <typename Keep>
std::string_view strip_ends(std::string_view text, Keep keep) {
  const auto cps = code_points(text);
  std::size_t first = 0, last = cps.size();
  while (first < last && !keep(cps[first].c)) ++first;
  while (last > first && !keep(cps[last - 1].c)) --last;
  if (first == last) return {};
  return text.substr(cps[first].at, cps[last - 1].at + cps[last - 1].len - cps[first].at);
}
// Characters that are not letters or digits stripped from both ends.
std::string_view strip_non_alnum(std::string_view text);

// Word rules.
std::vector<std::string> content_words(std::string_view text);
std::vector<std::string> anchor_words(std::string_view text);
std::vector<std::string> plain_words(std::string_view text);

std::vector<std::string> split_sentences(std::string_view text);
bool says_completion(std::string_view lower_text);
bool status_supported(std::string_view transcript, std::string_view claim);
bool is_strong_question(std::string_view lower_text);
bool open_about_decision(std::string_view lower_text);
bool starts_imperative(std::string_view text);
bool generic_commitment(std::string_view lower_text);
bool owner_commitment(std::string_view text);
bool is_common_word(std::string_view word);
bool is_non_name_word(std::string_view word);
bool is_name_word(std::string_view word);
std::optional<std::string> action_owner(std::string_view text, const std::vector<std::string>& names);

enum class Courtesy { neutral, courtesy, substantive };
// `words` as written and the same words lower-cased.
Courtesy pleasantry_clause(const std::vector<std::string_view>& words, const std::vector<std::string>& lowered);

// Sizes of the fixed word lists, so a test can hold them to their published counts.
struct WordListSizes {
  std::size_t common, non_name, imperative, commitment, question, open_decision, status, courtesy, filler,
      courtesy_object, object_filler, time, business, courtesy_verb;
};
WordListSizes word_list_sizes();

}  // namespace meeting_notes::summarize
