// Feeds arbitrary model output to the extraction parser: a language model may write
// anything (cut-off JSON, stray braces, fences, invalid UTF-8), and the parser must never
// crash and never keep an item citing a label outside its chunk. The bytes before the
// first NUL, if any, are the chunk's transcript; the rest is the model's answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "meeting_notes/summarize_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view chunk = "seg_0001: Priya will send the deck by Friday.\nseg_0002: We agreed on 40 units.";
  if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
    chunk = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < 1 + size % 4; ++i) labels.push_back(fmt::format("seg_{:04}", i + 1));

  const auto extract = meeting_notes::summarize::parse_map_output(input, labels, chunk);
  for (const auto& list : extract.lists)
    for (const auto& item : list)
      if (std::find(labels.begin(), labels.end(), item.segment) == labels.end()) std::abort();
  (void)meeting_notes::summarize::merge_extracts({extract, extract});
  (void)meeting_notes::summarize::strip_fences(input);
  return 0;
}
