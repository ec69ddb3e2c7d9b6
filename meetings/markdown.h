#pragma once
// A meeting as a Markdown document: title, when and how long, the notes when there are
// any, then the transcript line by line with its time and side.
#include <string>
#include <vector>

#include "meetings/meeting_types.h"

namespace meetings {

// `segments` are the meeting's transcript (echo-marked segments left out) in transcript
// order. Never fails.
std::string render_markdown(const Meeting& meeting, const std::vector<MeetingSegment>& segments);

}  // namespace meetings
