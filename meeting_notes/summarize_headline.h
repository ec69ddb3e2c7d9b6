#pragma once
// The headline pass: one request for a title, three to six key points and a one-paragraph
// summary of the whole meeting. Every part of the answer is checked against the
// transcript; what is missing or refused is filled from the transcript itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_notes/summarize_lines.h"

namespace meeting_notes::summarize {

struct Headline {
  std::string title;
  std::vector<std::string> key_points;
  std::string summary;
};

// The grammar the headline answer must follow.
std::string_view headline_grammar();

// Never fails: a cancelled job, a failed request or an unusable answer give an empty
// headline, with key points then drawn from the transcript.
Headline headline_pass(SummaryClient& client, const std::vector<TranscriptLine>& lines,
                       const std::vector<std::string>& names, const std::vector<std::string>& narratives);
std::string headline_source(const std::vector<TranscriptLine>& lines, const std::vector<std::string>& narratives,
                            polish::polish_protocol::TokenCounter& counter);
std::optional<Headline> parse_headline(std::string_view output, std::string_view transcript);
std::optional<std::string> validate_title(std::string_view transcript, std::string_view title);
std::string strip_section_label(std::string_view text);
std::vector<std::string> dedupe_key_points(const std::vector<std::string>& points);
std::vector<std::string> backfill_key_points(const std::vector<std::string>& points,
                                             const std::vector<TranscriptLine>& lines,
                                             const std::vector<std::string>& names, std::string_view transcript);
std::string fallback_title(std::string_view summary);

}  // namespace meeting_notes::summarize
