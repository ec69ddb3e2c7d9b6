#pragma once
// Checks on everything the notes model writes: each item and narrative must be grounded
// in the transcript it came from and pass the content gates (no invented figures or
// contact details, no template debris, no assistant preamble, no drift into another
// script); the items of an extraction are re-sorted by fixed rules, re-attached to the
// line that supports them, completed from lines the model overlooked, and de-duplicated.
// Every rejection is recorded in the running notes job's tally.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_notes/summarize_lines.h"

namespace meeting_notes::summarize {

struct ExtractedItem {
  std::string text;
  std::string segment;  // the label of the line it cites
  bool operator==(const ExtractedItem&) const = default;
  friend void PrintTo(const ExtractedItem& item, std::ostream* os) { *os << item.segment << ": " << item.text; }
};

enum class ItemKind { action = 0, decision = 1, question = 2, drop = 3 };

struct MapExtract {
  std::string narrative;
  // Indexed by kind: action items, decisions, open questions.
  std::vector<ExtractedItem> lists[3];
  std::uint64_t dropped = 0;

  std::vector<ExtractedItem>& actions() { return lists[0]; }
  std::vector<ExtractedItem>& decisions() { return lists[1]; }
  std::vector<ExtractedItem>& questions() { return lists[2]; }
};

std::size_t overlap(const std::vector<std::string>& words, std::string_view text);
double point_overlap(std::string_view a, std::string_view b);
double grounded(std::string_view source, std::string_view text);
bool same_item(std::string_view a, std::string_view b);
// True when the text passes; a failure is recorded under its reason.
bool content_gates(std::string_view source, std::string_view text);
std::optional<std::string> validate_item(std::string_view source, std::string_view text);
std::optional<std::string> validate_narrative(std::string_view source, std::string_view narrative);
ItemKind classify_item(ItemKind kind, std::string_view text);
void classify_extract(MapExtract& extract);
void ground_extract_with(MapExtract& extract, const std::vector<TranscriptLine>& lines, std::string_view chunk_text,
                         const std::vector<std::string>& names);

}  // namespace meeting_notes::summarize
