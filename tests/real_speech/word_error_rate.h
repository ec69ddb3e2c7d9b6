#pragma once
// Word error rate of a transcript against a reference, after the normalisation both are
// compared under: lower case, hyphens as spaces, other punctuation removed.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testkit::speech_test {

// What the recording third_party/speech/jfk.wav says.
inline constexpr std::string_view kJfkSentence =
    "And so, my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";

// ASCII letters lower-cased, '-' as a space, other ASCII punctuation dropped, runs of
// white space as one space, no space at either end. Bytes beyond ASCII are kept.
std::string normalise(std::string_view text);

// The words of the normalised text.
std::vector<std::string> words(std::string_view text);

// Fewest substitutions, insertions and deletions that turn `ref` into `hyp`.
size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp);

// Errors and reference words summed over several utterances, so long ones weigh more.
struct WerTally {
  size_t errors = 0;
  size_t ref_words = 0;
  void add(std::string_view reference, std::string_view hypothesis);
  // errors / ref_words; 0 for no reference words.
  double rate() const;
};

}  // namespace testkit::speech_test
