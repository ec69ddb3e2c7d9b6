#pragma once
// A second decode of a long or damaged clip can fall into a loop. Before any text of a
// failed take is shown, kept or stored, it passes this gate: short loops followed by
// plenty of real words are collapsed to one word, a late loop is cut off, and what
// cannot be repaired is rejected. On top of it, which saved text of a failed take
// counts: the partial text its interrupted decode saved, or the text of its last
// failed retry.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/failed_takes.h"

namespace dictation::take {

inline constexpr std::string_view kGateRejected = "Murmel couldn't make sense of that clip — try dictating it again";

struct GateVerdict {
  bool rejected = false;
  bool changed = false;  // kept, but rewritten
  bool operator==(const GateVerdict&) const = default;
};

// May rewrite `text` when it keeps it; a rejected text is left as it was.
GateVerdict retry_gate(std::string& text);

// How many words from the start repeat the first, compared without surrounding ASCII
// punctuation and case; 0 for none, 1 when the first word is punctuation only.
std::size_t run_len(std::span<const std::string_view> words);

// The text after the gate, trimmed; empty when the gate rejects it.
std::string gated_words(std::string_view text);

// True when B's words (letters, digits and apostrophes, lower-cased) are fewer than
// A's and are A's first words in order.
bool extends(std::string_view a, std::string_view b);

// What the take has safely produced so far: the gated partial text or attempt text,
// whichever reaches further (ties go to the attempt text); none when neither has words.
std::optional<std::string> saved_words(const storage::db::FailedDictation& row);

}  // namespace dictation::take
