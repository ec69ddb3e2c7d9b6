#include "storage/meeting_import.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace storage::meeting_import {

namespace {

constexpr double kLimitSeconds = 48 * 3600.0;
constexpr int kLimitHours = 48;

ImportError not_export(std::string reason) { return {ImportError::Kind::NotAnExport, std::move(reason)}; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits to a number; none on overflow.
std::optional<double> digits_value(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return static_cast<double>(v);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::expected<std::vector<meetings::NewMeetingSegment>, ImportError> parse_srt(std::string_view content) {
  std::string text;
  text.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  std::vector<meetings::NewMeetingSegment> out;
  std::size_t cue = 0;
  for (std::size_t pos = 0; pos <= text.size();) {
    const auto blank = text.find("\n\n", pos);
    const std::string_view block =
        std::string_view(text).substr(pos, blank == std::string::npos ? std::string::npos : blank - pos);
    pos = blank == std::string::npos ? text.size() + 1 : blank + 2;
    if (base::text::trim(block).empty()) continue;
    ++cue;
    auto lines = lines_of(block);
    std::size_t next = 1;
    std::string_view timing = base::text::trim(lines[0]);
    if (timing.find("-->") == std::string_view::npos) {
      if (!all_digits(timing)) return std::unexpected(not_export(fmt::format("cue {} does not start with a number", cue)));
      timing = lines.size() > 1 ? base::text::trim(lines[1]) : std::string_view{};
      next = 2;
    }
    const auto arrow = timing.find("-->");
    if (arrow == std::string_view::npos)
      return std::unexpected(not_export(fmt::format("cue {} has no start --> end line", cue)));
    const auto start = parse_srt_time(timing.substr(0, arrow));
    const auto end = parse_srt_time(timing.substr(arrow + 3));
    if (!start || !end) return std::unexpected(not_export(fmt::format("cue {} has an unreadable time", cue)));
    if (*start > *end) return std::unexpected(not_export(fmt::format("cue {} ends before it starts", cue)));
    std::vector<std::string_view> rest;
    for (std::size_t i = next; i < lines.size(); ++i) rest.push_back(base::text::trim(lines[i]));
    std::string said = joined(rest);
    if (said.empty()) continue;
    if (const auto colon = said.find(": "); colon != std::string::npos) {
      const auto speaker = base::text::trim(std::string_view(said).substr(0, colon));
      const auto words = base::text::trim(std::string_view(said).substr(colon + 2));
      if (!speaker.empty() && speaker.size() <= 40 && speaker.find_first_of("!,.?") == std::string_view::npos &&
          !words.empty())
        said = fmt::format("{}: {}", speaker, words);
    }
    out.push_back({.start_seconds = *start, .end_seconds = *end, .text = std::move(said)});
  }
  if (out.empty()) return std::unexpected(not_export("no subtitle cues found"));
  return out;
}

// "m:ss" or "h:mm:ss"; every part after the first has at most two digits and is at most 59.
std::optional<double> header_time(std::string_view t) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const auto c = t.find(':', pos);
    parts.push_back(t.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  double seconds = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!all_digits(parts[i])) return std::nullopt;
    auto v = digits_value(parts[i]);
    if (!v) return std::nullopt;
    if (i > 0 && (parts[i].size() > 2 || *v > 59)) return std::nullopt;
    seconds = seconds * 60 + *v;
  }
  return seconds;
}

struct Turn {
  std::string speaker;
  double start = 0;
  std::vector<std::string_view> lines;
};

std::expected<std::vector<meetings::NewMeetingSegment>, ImportError> parse_otter_text(std::string_view content) {
  const auto lines = lines_of(content);
  std::vector<Turn> turns;
  bool expect_header = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = base::text::trim(lines[i]);
    if (line.empty()) {
      expect_header = true;
      continue;
    }
    if (expect_header) {
      expect_header = false;
      const auto ws = line.find_last_of(" \t");
      const auto time = ws == std::string_view::npos ? line : line.substr(ws + 1);
      const auto speaker = ws == std::string_view::npos ? std::string_view{} : base::text::trim(line.substr(0, ws));
      if (auto t = header_time(time)) {
        turns.push_back(Turn{std::string(speaker), *t, {}});
        continue;
      }
      if (turns.empty()) return std::unexpected(not_export(fmt::format("line {} has no speaker timestamp", i + 1)));
    }
    turns.back().lines.push_back(line);
  }
  if (turns.empty()) return std::unexpected(not_export("no speaker turns found"));
  std::vector<meetings::NewMeetingSegment> out;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const auto text = joined(turns[i].lines);
    if (text.empty()) continue;
    if (i > 0 && turns[i].start < turns[i - 1].start)
      return std::unexpected(not_export(fmt::format("timestamps go backwards at turn {}", i + 1)));
    double end = 0;
    if (i + 1 < turns.size()) {
      end = turns[i + 1].start;
    } else {
      const auto words = static_cast<double>(base::text::words(text).size());
      end = turns[i].start + std::max(words / 2.5, 1.0);
    }
    end = std::max(end, turns[i].start);
    out.push_back({.start_seconds = turns[i].start,
                   .end_seconds = end,
                   .text = turns[i].speaker.empty() ? text : fmt::format("{}: {}", turns[i].speaker, text)});
  }
  if (out.empty()) return std::unexpected(not_export("every turn is empty"));
  return out;
}

std::string_view final_component(std::string_view name) {
  const auto slash = name.find_last_of('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string ImportError::message() const {
  switch (kind) {
    case Kind::UnsupportedExtension:
      if (detail == "docx")
        return "Word files aren't supported yet. In Otter, export the meeting as .txt or .srt and import that.";
      return fmt::format("Murmel can import Otter .txt and .srt files. This one is .{}.", detail);
    case Kind::Empty: return "This file is empty.";
    case Kind::NotAnExport:
      return fmt::format("This doesn't look like an Otter export ({}). Nothing was imported.", detail);
  }
  return {};
}

std::expected<ImportFormat, ImportError> format_for(std::string_view file_name) {
  const auto base = final_component(file_name);
  const auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return std::unexpected(ImportError{ImportError::Kind::UnsupportedExtension, "no extension"});
  std::string ext = base::text::ascii_lower(base.substr(dot + 1));
  if (ext == "txt") return ImportFormat::OtterText;
  if (ext == "srt") return ImportFormat::SubRip;
  return std::unexpected(ImportError{ImportError::Kind::UnsupportedExtension, std::move(ext)});
}

std::string title_for(std::string_view file_name) {
  auto base = final_component(file_name);
  if (const auto dot = base.find_last_of('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  const auto t = base::text::trim(base);
  return t.empty() ? "Imported meeting" : std::string(t);
}

std::optional<double> parse_srt_time(std::string_view text) {
  const auto t = base::text::trim(text);
  const auto sep = t.find_first_of(",.");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto ms = t.substr(sep + 1);
  if (ms.size() != 3 || !all_digits(ms)) return std::nullopt;
  const auto hms = t.substr(0, sep);
  const auto c1 = hms.find(':');
  const auto c2 = c1 == std::string_view::npos ? c1 : hms.find(':', c1 + 1);
  if (c2 == std::string_view::npos || hms.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view parts[] = {hms.substr(0, c1), hms.substr(c1 + 1, c2 - c1 - 1), hms.substr(c2 + 1)};
  double v[3];
  for (int i = 0; i < 3; ++i) {
    if (!all_digits(parts[i])) return std::nullopt;
    auto d = digits_value(parts[i]);
    if (!d) return std::nullopt;
    v[i] = *d;
  }
  return (v[0] * 60 + v[1]) * 60 + v[2] + *digits_value(ms) / 1000.0;
}

std::expected<meetings::ParsedMeeting, ImportError> parse(std::string_view file_name, std::string_view content) {
  const auto format = format_for(file_name);
  if (!format) return std::unexpected(format.error());
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (content.starts_with(kBom)) content.remove_prefix(kBom.size());
  content = base::text::trim(content);
  if (content.empty()) return std::unexpected(ImportError{ImportError::Kind::Empty, {}});
  auto segments = *format == ImportFormat::SubRip ? parse_srt(content) : parse_otter_text(content);
  if (!segments) return std::unexpected(segments.error());
  for (const auto& s : *segments) {
    if (!(std::isfinite(s.start_seconds) && s.start_seconds >= 0 && std::isfinite(s.end_seconds) &&
          s.end_seconds <= kLimitSeconds))
      return std::unexpected(not_export(fmt::format("a timestamp ({:.0f}s) is past the {}-hour limit",
                                                    std::max(s.start_seconds, s.end_seconds), kLimitHours)));
  }
  double last_end = 0;
  for (const auto& s : *segments) last_end = std::max(last_end, s.end_seconds);
  meetings::ParsedMeeting parsed;
  parsed.title = title_for(file_name);
  parsed.duration_seconds = std::max(last_end - segments->front().start_seconds, 0.0);
  parsed.segments = std::move(*segments);
  return parsed;
}

}  // namespace storage::meeting_import
