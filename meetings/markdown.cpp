#include "meetings/markdown.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "app/timefmt.h"

namespace meetings {

namespace {

// "m:ss", or "h:mm:ss" from an hour on; what is not a finite non-negative time reads 0.
std::string clock(double seconds) {
  const auto total = std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
  const auto h = total / 3600, m = total / 60 % 60, s = total % 60;
  return h > 0 ? fmt::format("{}:{:02}:{:02}", h, m, s) : fmt::format("{}:{:02}", m, s);
}

}  // namespace

std::string render_markdown(const Meeting& meeting, const std::vector<MeetingSegment>& segments) {
  std::string out = fmt::format("# {}\n\n", meeting.title);
  out += fmt::format("- Started: {}\n", timefmt::rfc3339_utc(meeting.started_at, 0, true));
  out += fmt::format("- Duration: {}\n", clock(meeting.duration_seconds));
  if (meeting.summary && !meeting.summary->empty()) out += fmt::format("\n## Notes\n\n{}\n", *meeting.summary);
  out += "\n## Transcript\n\n";
  for (const auto& s : segments)
    out += fmt::format("**[{}] {}:** {}\n\n", clock(s.start_seconds), s.track == 1 ? "Them" : "Me", s.text);
  return out;
}

}  // namespace meetings
