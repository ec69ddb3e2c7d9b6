#include "storage/meeting_markdown.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace storage::meetings {

namespace {

std::string local_time(Instant t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

std::string format_duration(double seconds) {
  const auto s = std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(std::round(seconds)) : 0;
  if (s >= 3600) return fmt::format("{}h {:02}m", s / 3600, s % 3600 / 60);
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m {:02}s", s / 60, s % 60);
}

std::vector<TranscriptLine> render_transcript(const std::vector<MeetingSegment>& segments, MeetingKind kind) {
  const bool you =
      kind == MeetingKind::virtual_ && std::any_of(segments.begin(), segments.end(), [](const MeetingSegment& s) {
        return s.track != 0 && !base::text::one_line(s.text).empty();
      });
  std::vector<TranscriptLine> lines;
  for (const auto& s : segments) {
    auto text = base::text::one_line(s.text);
    if (text.empty()) continue;
    const double start = finite_or_zero(s.start_seconds);
    const auto t = start > 0 ? static_cast<std::int64_t>(std::floor(start)) : 0;
    lines.push_back(TranscriptLine{
        .segment_id = s.id,
        .time_label = fmt::format("{:02}:{:02}:{:02}", t / 3600, t % 3600 / 60, t % 60),
        .text = std::move(text),
        .speaker = s.track != 0 ? "Call" : you ? "You" : "Speaker",
        .track = s.track,
        .start_seconds = start,
    });
  }
  std::stable_sort(lines.begin(), lines.end(), [](const TranscriptLine& a, const TranscriptLine& b) {
    if (a.start_seconds != b.start_seconds) return a.start_seconds < b.start_seconds;
    return a.track < b.track;
  });
  return lines;
}

std::string export_notes_body(std::string_view notes) {
  const auto t = base::text::trim(notes);
  if (!t.starts_with("## ")) return std::string(t);
  const auto rest = t.substr(3);
  const auto nl = rest.find('\n');
  const auto heading = base::text::trim(rest.substr(0, nl));
  auto body = nl == std::string_view::npos ? std::string_view{} : base::text::trim_ascii_start(rest.substr(nl + 1));
  if (body.starts_with("### Summary\n")) body = base::text::trim_ascii_start(body.substr(12));
  if (heading.empty()) return std::string(body);
  if (body.empty()) return fmt::format("**{}**", heading);
  return fmt::format("**{}**\n\n{}", heading, body);
}

std::string checkbox_action_items(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out;
  bool in_actions = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (i > 0) out += '\n';
    if (line.starts_with("### ")) {
      const auto title = base::text::trim(line.substr(4));
      in_actions = base::text::ascii_iequals(title, "action items");
    } else if (line.starts_with("## ")) {
      in_actions = false;
    } else if (in_actions && line.starts_with("- ")) {
      const auto box = line.size() >= 6 ? line.substr(2, 4) : std::string_view{};
      if (box != "[ ] " && box != "[x] ") {
        out += fmt::format("- [ ] {}", line.substr(2));
        continue;
      }
    }
    out.append(line);
  }
  return out;
}

std::string export_file_stem(std::string_view title, Instant started_at) {
  std::string slug;
  for (const unsigned char c : title) {
    if (slug.size() >= 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += static_cast<char>(c);
    else if (c >= 'A' && c <= 'Z')
      slug += base::text::ascii_lower(static_cast<char>(c));
    else if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // the rest of a multi-byte character
    else if (!slug.empty() && slug.back() != '-') slug += '-';
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) slug = "meeting";
  return fmt::format("{}-{}", local_time(started_at, "%Y%m%d-%H%M%S"), slug);
}

std::string render_markdown(const Meeting& meeting, const std::vector<MeetingSegment>& segments) {
  std::string out = fmt::format("# {}\n\n", base::text::one_line(meeting.title));
  out += fmt::format("- **Started:** {} (local)\n", local_time(meeting.started_at, "%Y-%m-%d %H:%M"));
  out += fmt::format("- **Duration:** {}\n", format_duration(meeting.duration_seconds));
  out += fmt::format("- **Source:** {} \u00b7 **State:** {}\n", base::text::one_line(meeting.source),
                     base::text::one_line(meeting.state));
  if (meeting.error && !base::text::trim(*meeting.error).empty())
    out += fmt::format("- **Error:** {}\n", base::text::one_line(*meeting.error));
  out += "\n";
  if (meeting.summary && !base::text::trim(*meeting.summary).empty())
    out += fmt::format("## Summary\n\n{}\n\n", checkbox_action_items(export_notes_body(*meeting.summary)));
  out += "## Transcript\n\n";
  if (segments.empty()) {
    out += "_No transcript segments._\n";
    return out;
  }
  for (const auto& line : render_transcript(segments, meeting.kind()))
    out += fmt::format("**[{}] {}:** {}\n\n", line.time_label, line.speaker, line.text);
  return out;
}

}  // namespace storage::meetings
