#pragma once
// Echo residue: words of the far side that the echo canceller left on the microphone
// track and that were transcribed a second time on the local side. Where the
// microphone repeats the system track word for word, at about the same time, for three
// or more words, those words are residue: a microphone segment that is nothing but
// residue (apart from filler words) is marked as echo, and one that mixes residue with
// real local speech is split, the residue going to a new marked segment.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace storage::db {
class Database;
}

namespace meetings::meeting_echo {

struct TimedWord {
  std::string text;
  double start = 0;  // seconds from the start of the meeting
  double end = 0;
};

// The comparison tokens of `text`: ASCII letters lower-cased and digits kept, an
// apostrophe (straight or typographic) kept inside a token, every other character
// ending the token; trailing apostrophes removed, empty tokens dropped.
std::vector<std::string> echo_words(std::string_view text);
// The tokens joined with nothing between them ("Don't!" -> "don't", "e-mail" -> "email").
std::string fold(std::string_view text);
// One of the 41 filler words that do not count as local speech.
bool is_filler(std::string_view folded);

// The words of `text` (split at white space), each given an equal share of [start, end).
std::vector<TimedWord> span_words(std::string_view text, double start, double end);

// Half-open ranges of microphone word indices that repeat the system words.
using Run = std::pair<std::size_t, std::size_t>;
std::vector<Run> echo_residue_runs(const std::vector<TimedWord>& mic, const std::vector<TimedWord>& sys);

struct ResidueVerdict {
  enum class Kind { NoResidue, AllResidue, Mixed };
  Kind kind = Kind::NoResidue;
  std::vector<std::string> remaining;  // Mixed: the words outside the runs
};
ResidueVerdict residue_verdict(const std::vector<TimedWord>& mic, const std::vector<TimedWord>& sys);

struct ResidueCounts {
  std::uint64_t mic_spans = 0;
  std::uint64_t dropped = 0;
  std::uint64_t mixed = 0;
  bool operator==(const ResidueCounts&) const = default;
};

// Runs the pass over the meeting's unmarked segments. A database error ends it; the
// changes made before stay.
std::expected<ResidueCounts, std::string> apply_echo_residue(storage::db::Database& db, std::string_view meeting_id);

}  // namespace meetings::meeting_echo
