#pragma once
// Meeting notes from a meeting's transcript segments: a map/reduce over the transcript on
// a language model that is never trusted. Chunks that fit a token budget each get one
// extraction pass whose items must cite a line of their chunk and pass the grounding and
// content checks; a headline pass writes title, key points and summary; a condensing pass
// runs only when the headline gave no summary; failed passes fall back to what the
// transcript says, and an empty result is refused rather than stored over earlier notes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "meeting_notes/summarize_records.h"
#include "storage/meeting_types.h"

namespace meeting_notes::summarize {

// What the run line reports.
struct RunStats {
  std::optional<std::uint64_t> model_load_ms;
  std::uint64_t map_passes = 0;
  std::uint64_t map_failed = 0;
  std::uint64_t map_ms = 0;
  std::uint64_t reduce_passes = 0;
  std::uint64_t reduce_failed = 0;
  std::uint64_t reduce_ms = 0;
  std::string outcome = "ok";
  Tally tally;
};

// "summary run: outcome=… model_load_ms=… … rejections=N" then " reason=count" per reason.
std::string summary_run_line(const RunStats& stats);

// Blocks for the whole run and makes one request at a time; never retries a pass.
// `segments` are one meeting's, in transcript order.
std::expected<MeetingSummary, SummaryError> summarize_segments_with(
    const std::vector<storage::meetings::MeetingSegment>& segments, SummaryClient& client,
    const SpeakerSource& speakers);

}  // namespace meeting_notes::summarize
