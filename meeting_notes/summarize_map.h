#pragma once
// The extraction (MAP) pass of a chunk: the grammar that admits only the expected JSON
// shape with the chunk's own labels as evidence, a parser that salvages every complete
// item and sentence of an answer cut off at its output budget, and the merge of all
// chunks' extracts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting_notes/summarize_checks.h"

namespace meeting_notes::summarize {

struct MergedExtract {
  std::vector<ExtractedItem> actions;
  std::vector<ExtractedItem> decisions;
  std::vector<ExtractedItem> questions;
  std::vector<std::string> narratives;
  std::uint64_t dropped = 0;
  std::uint64_t duplicates = 0;
};

// The GBNF text for a chunk with these labels; none without a label.
std::optional<std::string> map_grammar(const std::vector<std::string>& labels);
// The text without a surrounding Markdown code fence, trimmed.
std::string strip_fences(std::string_view text);
// Never fails: what cannot be read is left out.
MapExtract parse_map_output(std::string_view output, const std::vector<std::string>& labels,
                            std::string_view chunk_text);
MergedExtract merge_extracts(std::vector<MapExtract> extracts);

// One JSON value and nothing but white space after it; a repeated member name in any
// object is refused, since a model that writes a key twice has not written what we asked.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace meeting_notes::summarize
