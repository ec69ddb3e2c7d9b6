#pragma once
// Meeting notes as one Markdown text in a fixed layout: title, summary, key points,
// action items with their owner, decisions and open questions, each item followed by the
// speaker and the time of the line it cites, and italic footers when part of the meeting
// was cut or shortened. Empty sections are left out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_notes/summarize_headline.h"

namespace meeting_notes::summarize {

inline constexpr std::string_view kNoSummary = "_No summary could be produced for this meeting._";

// "hh:mm:ss" of a start in seconds; what is not a number reads 0, negatives 0, and
// values past the 64-bit range saturate.
std::string item_time(double seconds);

std::string render_summary(std::string_view summary, const std::vector<SummaryItem>& decisions,
                           const std::vector<SummaryItem>& questions, std::uint64_t chunks_cut, std::uint64_t chunks,
                           bool shortened);
std::string render_notes(const Headline& headline, const std::vector<std::string>& names, std::string_view summary,
                         const std::vector<SummaryItem>& actions, const std::vector<SummaryItem>& decisions,
                         const std::vector<SummaryItem>& questions, std::uint64_t chunks_cut, std::uint64_t chunks,
                         bool shortened);

}  // namespace meeting_notes::summarize
