#pragma once
// A meeting's transcript as the notes model sees it: numbered lines, each with a label the
// model must cite as evidence, an optional speaker side and the segment's start, packed
// into chunks that each fit one extraction pass.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_notes/summarize_records.h"
#include "storage/meeting_types.h"

namespace meeting_notes::summarize {

struct TranscriptLine {
  std::optional<std::string> speaker;
  std::string label;  // seg_0001, seg_0002, … (seg_12345 past 9999)
  std::string text;   // trimmed
  double time = 0;    // start, seconds

  // Line number index + 1, no speaker; `text` is trimmed here.
  static TranscriptLine make(std::size_t index, std::string_view text, double start);
  // The line with `speaker`, or with none when it is absent or blank.
  TranscriptLine with_speaker(std::optional<std::string> speaker) const;
  // "seg_0001: " or "seg_0001 (You): ".
  std::string prefix() const;
  // The prefix and the text on one line.
  std::string render() const;
};

struct Chunk {
  std::vector<TranscriptLine> lines;
  std::uint64_t tokens = 0;
  bool cut = false;

  // Its lines rendered, joined by line feeds.
  std::string text() const;
  std::vector<std::string> labels() const;
};

// Speakers named by track: the microphone is "You" only when the far side spoke in a
// virtual meeting; the system track is always "Call".
struct TrackSpeakers final : SpeakerSource {
  bool two_sided = false;
  static TrackSpeakers for_meeting(storage::meetings::MeetingKind kind,
                                   const std::vector<storage::meetings::MeetingSegment>& segments);
  std::optional<std::string> speaker_for(const storage::meetings::MeetingSegment& segment) const override;
};

// One line per segment with text, numbered over the kept segments.
std::vector<TranscriptLine> build_lines(const std::vector<storage::meetings::MeetingSegment>& segments,
                                        const SpeakerSource& speakers);

// Every line rendered, joined by line feeds.
std::string transcript_text(const std::vector<TranscriptLine>& lines);

// Capitalised words seen at least twice away from a sentence start, in first-seen order.
std::vector<std::string> transcript_names(const std::vector<TranscriptLine>& lines);

inline constexpr std::string_view kTruncatedMarker = "[truncated]";

// Packs the lines into chunks of at most `budget` tokens (at least 32); a line that alone
// exceeds the budget is cut and marked. A failed count ends planning with its kind.
std::expected<std::vector<Chunk>, SummaryError> plan_chunks(std::vector<TranscriptLine> lines, std::uint64_t budget,
                                                            polish::polish_protocol::TokenCounter& counter);

}  // namespace meeting_notes::summarize
