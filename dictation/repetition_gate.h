#pragma once
// Speech models sometimes fall into a loop and emit the same word or phrase over and
// over, mostly over silence at the end of a take. This gate looks at the words of a
// recognised text and says whether it is such a loop and, when the loop starts late
// enough, where to cut it. It never changes the text; the caller decides what to do.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace dictation {

struct LoopVerdict {
  bool degenerate = false;
  // Byte offset of the loop's first word: everything from there on is the loop. None
  // on a degenerate text means the whole text is to be rejected.
  std::optional<std::size_t> cut;

  bool operator==(const LoopVerdict&) const = default;
};

LoopVerdict degenerate_cutoff(std::string_view text);

// Distinct words (compared byte for byte) over the number of words; 0 for none.
double unique_ratio(const std::vector<std::string_view>& words);

}  // namespace dictation
