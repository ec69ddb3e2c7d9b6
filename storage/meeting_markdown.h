#pragma once
// A meeting as a Markdown document: title, when and how long, the notes when there are
// any (action items as checkboxes), then the transcript line by line with its time and
// speaker.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "storage/meeting_types.h"

namespace storage::meetings {

struct TranscriptLine {
  std::string segment_id;
  std::string time_label;  // "hh:mm:ss"
  std::string text;
  std::string speaker;     // "You", "Speaker" or "Call"
  std::int64_t track = 0;
  double start_seconds = 0;
};

// `segments` are the meeting's transcript with echo-marked segments left out. Times are
// shown in the local time zone. Never fails.
std::string render_markdown(const Meeting& meeting, const std::vector<MeetingSegment>& segments);
// Lines with text, sorted by start then track. Microphone lines read "You" only in a
// virtual meeting where the other side spoke too.
std::vector<TranscriptLine> render_transcript(const std::vector<MeetingSegment>& segments, MeetingKind kind);
// The notes without their generated title heading (kept in bold) and "### Summary" line.
std::string export_notes_body(std::string_view notes);
// Bullets under "### Action items" become open checkboxes unless they already are one.
std::string checkbox_action_items(std::string_view text);
// "42s", "2m 05s", "1h 02m".
std::string format_duration(double seconds);
// "{local %Y%m%d-%H%M%S}-{slug of the title, at most 40 characters}".
std::string export_file_stem(std::string_view title, Instant started_at);

}  // namespace storage::meetings
