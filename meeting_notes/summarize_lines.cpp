#include "meeting_notes/summarize_lines.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text.h"
#include "meeting_notes/summarize_heuristics.h"

namespace meeting_notes::summarize {

TranscriptLine TranscriptLine::make(std::size_t index, std::string_view text, double start) {
  TranscriptLine line;
  line.label = fmt::format("seg_{:04}", index + 1);
  line.text = std::string(base::text::trim(text));
  line.time = start;
  return line;
}

TranscriptLine TranscriptLine::with_speaker(std::optional<std::string> who) const {
  TranscriptLine line = *this;
  line.speaker = who && !base::text::trim(*who).empty() ? std::move(who) : std::nullopt;
  return line;
}

std::string TranscriptLine::prefix() const {
  return speaker ? fmt::format("{} ({}): ", label, *speaker) : fmt::format("{}: ", label);
}

std::string TranscriptLine::render() const {
  return prefix() + base::text::one_line(text);
}

std::string Chunk::text() const { return transcript_text(lines); }

std::vector<std::string> Chunk::labels() const {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back(line.label);
  return out;
}

TrackSpeakers TrackSpeakers::for_meeting(storage::meetings::MeetingKind kind,
                                         const std::vector<storage::meetings::MeetingSegment>& segments) {
  TrackSpeakers out;
  out.two_sided = kind == storage::meetings::MeetingKind::virtual_ &&
                  std::any_of(segments.begin(), segments.end(), [](const storage::meetings::MeetingSegment& s) {
                    return s.track != 0 && !base::text::one_line(s.text).empty();
                  });
  return out;
}

std::optional<std::string> TrackSpeakers::speaker_for(const storage::meetings::MeetingSegment& segment) const {
  if (segment.track != 0) return "Call";
  if (two_sided) return "You";
  return std::nullopt;
}

std::vector<TranscriptLine> build_lines(const std::vector<storage::meetings::MeetingSegment>& segments,
                                        const SpeakerSource& speakers) {
  std::vector<TranscriptLine> lines;
  for (const auto& segment : segments) {
    const auto text = base::text::trim(segment.text);
    if (text.empty()) continue;
    lines.push_back(
        TranscriptLine::make(lines.size(), text, segment.start_seconds).with_speaker(speakers.speaker_for(segment)));
  }
  return lines;
}

std::string transcript_text(const std::vector<TranscriptLine>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line.render();
  }
  return out;
}

std::vector<std::string> transcript_names(const std::vector<TranscriptLine>& lines) {
  std::map<std::string, int, std::less<>> seen;
  std::vector<std::string> order;
  for (const auto& line : lines) {
    bool initial = true;
    for (const auto raw : base::text::words(line.text)) {
      auto word = strip_ends(raw, [](std::int32_t c) { return base::text::is_alnum(c) || c == '\''; });
      if (word.ends_with("'s")) {
        word.remove_suffix(2);
      } else if (word.ends_with("'ll")) {
        word.remove_suffix(3);
      }
      if (!initial && is_name_word(word)) {
        auto [it, fresh] = seen.try_emplace(std::string(word), 0);
        if (fresh) order.push_back(it->first);
        ++it->second;
      }
      initial = raw.ends_with('.') || raw.ends_with('!') || raw.ends_with('?') || raw.ends_with(':');
    }
  }
  std::vector<std::string> names;
  for (const auto& word : order) {
    if (seen.find(word)->second < 2 || word.empty()) continue;
    if (std::any_of(names.begin(), names.end(),
                    [&](const std::string& n) { return base::text::ascii_iequals(n, word); }))
      continue;
    names.push_back(word);
  }
  return names;
}

std::expected<std::vector<Chunk>, SummaryError> plan_chunks(std::vector<TranscriptLine> lines, std::uint64_t budget,
                                                            polish::polish_protocol::TokenCounter& counter) {
  if (lines.empty()) return std::unexpected(SummaryError::no_segments);
  budget = std::max<std::uint64_t>(budget, 32);
  auto count = [&](std::string_view text) -> std::expected<std::uint64_t, SummaryError> {
    auto n = counter.count_tokens(text);
    if (!n) return std::unexpected(error_from_text(n.error()));
    return *n;
  };
  std::vector<Chunk> chunks;
  Chunk current;
  for (auto& line : lines) {
    auto tokens = count(line.render());
    if (!tokens) return std::unexpected(tokens.error());
    std::uint64_t cost = *tokens + 1;
    bool cut = false;
    if (cost > budget) {
      const auto marker = count(kTruncatedMarker);
      if (!marker) return std::unexpected(marker.error());
      const auto room = *marker + 1 > budget ? 0 : budget - (*marker + 1);
      const auto fitted = polish::polish_protocol::fit_to_budget(line.render(), room, counter, 1);
      std::string_view body = fitted.text;
      if (body.ends_with(kTruncatedMarker)) body.remove_suffix(kTruncatedMarker.size());
      body = base::text::trim_end(body);
      const auto prefix = line.prefix();
      if (body.starts_with(prefix)) body.remove_prefix(prefix.size());
      line.text = fmt::format("{} {}", body, kTruncatedMarker);
      auto again = count(line.render());
      if (!again) return std::unexpected(again.error());
      cost = *again + 1;
      base::logging::warn(kTarget, "summary: one transcript line exceeded a whole MAP pass and was truncated");
      cut = fitted.truncated;
    }
    if (!current.lines.empty() && current.tokens + cost > budget) {
      chunks.push_back(std::move(current));
      current = Chunk{};
    }
    current.lines.push_back(std::move(line));
    current.tokens += cost;
    current.cut = current.cut || cut;
  }
  if (!current.lines.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace meeting_notes::summarize
