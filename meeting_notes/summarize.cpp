#include "meeting_notes/summarize.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text.h"
#include "meeting_notes/summarize_checks.h"
#include "meeting_notes/summarize_headline.h"
#include "meeting_notes/summarize_heuristics.h"
#include "meeting_notes/summarize_lines.h"
#include "meeting_notes/summarize_map.h"
#include "meeting_notes/summarize_markdown.h"

namespace meeting_notes::summarize {

namespace {

using polish::polish_protocol::PolishRequest;

constexpr std::uint64_t kChunkBudget = 1400;
constexpr std::uint64_t kReduceBudget = 1400;
constexpr std::uint32_t kReduceMaxOut = 384;
constexpr std::uint64_t kReduceDeadlineMs = 90000;
constexpr int kReduceLevels = 8;
constexpr std::size_t kSummaryWords = 250;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// One pass, timed into `ms` and counted into `passes`.
std::expected<PassOutput, SummaryError> timed_pass(SummaryClient& client, const PolishRequest& request,
                                                   std::uint64_t& passes, std::uint64_t& ms) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = client.generate(request);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ++passes;
  ms = saturating_add(ms, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
  return out;
}

struct Reduce {
  SummaryClient& client;
  const std::string& transcript;
  RunStats& stats;
  bool& truncated;

  std::expected<std::uint64_t, SummaryError> count(std::string_view text) {
    auto n = client.count_tokens(text);
    if (!n) return std::unexpected(error_from_text(n.error()));
    return *n;
  }

  std::string keep_narratives(const std::vector<std::string>& narratives) {
    truncated = true;
    return clamp_words(join(narratives, "\n\n"), kSummaryWords);
  }

  // Narratives in batches of at most the budget; none when counting failed.
  std::expected<std::vector<std::vector<std::string>>, SummaryError> batch(const std::vector<std::string>& level) {
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> current;
    std::uint64_t total = 0;
    for (auto narrative : level) {
      auto tokens = count(narrative);
      if (!tokens) return std::unexpected(tokens.error());
      std::uint64_t cost = *tokens + 2;
      if (cost > kReduceBudget) {
        const auto marker = count(kTruncatedMarker);
        if (!marker) return std::unexpected(marker.error());
        const auto room = *marker + 2 > kReduceBudget ? 0 : kReduceBudget - (*marker + 2);
        const auto fitted = polish::polish_protocol::fit_to_budget(narrative, room, client, 2);
        std::string_view body = fitted.text;
        if (body.ends_with(kTruncatedMarker)) body.remove_suffix(kTruncatedMarker.size());
        narrative = fmt::format("{} {}", base::text::trim_end(body), kTruncatedMarker);
        tokens = count(narrative);
        if (!tokens) return std::unexpected(tokens.error());
        cost = *tokens + 2;
        base::logging::warn(kTarget, "summary: one chunk narrative exceeded a whole REDUCE pass and was cut");
        truncated = truncated || fitted.truncated;
      }
      if (!current.empty() && total + cost > kReduceBudget) {
        batches.push_back(std::move(current));
        current.clear();
        total = 0;
      }
      current.push_back(std::move(narrative));
      total += cost;
    }
    if (!current.empty()) batches.push_back(std::move(current));
    return batches;
  }

  std::string run(const std::vector<std::string>& merged) {
    std::vector<std::string> level;
    for (const auto& n : merged)
      if (!base::text::trim(n).empty()) level.push_back(n);
    if (level.empty()) return {};
    if (level.size() == 1) return clamp_words(level.front(), kSummaryWords);
    for (int depth = 0; depth < kReduceLevels; ++depth) {
      auto batches = batch(level);
      if (!batches) {
        base::logging::warn(kTarget, "summary: could not measure the REDUCE input ({}) — keeping the MAP narratives",
                            error_name(batches.error()));
        return keep_narratives(level);
      }
      if (batches->size() == level.size()) return keep_narratives(level);
      std::vector<std::string> texts;
      for (const auto& b : *batches) {
        auto joined = join(b, "\n\n");
        if (b.size() == 1) {
          texts.push_back(std::move(joined));
          continue;
        }
        const auto request =
            PolishRequest::summarize(next_id(), "reduce", kReduceMaxOut, kReduceDeadlineMs, joined, std::nullopt);
        auto out = timed_pass(client, request, stats.reduce_passes, stats.reduce_ms);
        if (!out) {
          ++stats.reduce_failed;
          base::logging::warn(kTarget, "summary: a REDUCE pass failed ({}) — keeping its MAP narratives",
                              error_name(out.error()));
          texts.push_back(clamp_words(joined, kSummaryWords));
          continue;
        }
        truncated = truncated || out->truncated;
        auto valid = validate_narrative(transcript, out->text);
        texts.push_back(valid ? std::move(*valid) : clamp_words(joined, kSummaryWords));
      }
      if (texts.size() == 1) return clamp_words(texts.front(), kSummaryWords);
      level = std::move(texts);
    }
    return keep_narratives(level);
  }
};

std::vector<SummaryItem> to_items(const std::vector<ExtractedItem>& items, const std::vector<TranscriptLine>& lines) {
  std::vector<SummaryItem> out;
  for (const auto& item : items) {
    SummaryItem s{item.text, item.segment, std::nullopt, 0};
    const auto line =
        std::find_if(lines.begin(), lines.end(), [&](const TranscriptLine& l) { return l.label == item.segment; });
    if (line != lines.end()) {
      s.speaker = line->speaker;
      s.start_seconds = line->time;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<MeetingSummary, SummaryError> run(const std::vector<storage::meetings::MeetingSegment>& segments,
                                                SummaryClient& client, const SpeakerSource& speakers, RunStats& stats) {
  auto lines = build_lines(segments, speakers);
  if (lines.empty()) return std::unexpected(SummaryError::no_segments);
  auto chunks = plan_chunks(lines, kChunkBudget, client);
  if (!chunks) return std::unexpected(chunks.error());
  const auto names = transcript_names(lines);
  const auto transcript = transcript_text(lines);

  bool truncated = false;
  std::uint64_t chunks_cut = 0;
  std::vector<MapExtract> extracts;
  for (const auto& chunk : *chunks) {
    if (chunk.cut) ++chunks_cut;
    const auto labels = chunk.labels();
    const auto text = chunk.text();
    const auto max_out = static_cast<std::uint32_t>(std::min<std::uint64_t>(2 * chunk.tokens + 384, 1536));
    const auto deadline = std::max<std::uint64_t>(80ull * max_out, 60000);
    const auto request = PolishRequest::summarize(next_id(), "map", max_out, deadline, text, map_grammar(labels));
    auto out = timed_pass(client, request, stats.map_passes, stats.map_ms);
    if (!out) {
      ++stats.map_failed;
      if (out.error() == SummaryError::cancelled) return std::unexpected(SummaryError::cancelled);
      base::logging::warn(kTarget, "summary: a MAP pass failed ({}) — continuing", error_name(out.error()));
      continue;
    }
    auto extract = parse_map_output(out->text, labels, text);
    classify_extract(extract);
    ground_extract_with(extract, chunk.lines, text, names);
    extract.narrative = validate_narrative(text, extract.narrative).value_or(std::string());
    extracts.push_back(std::move(extract));
    truncated = truncated || out->truncated;
  }
  if (client.cancelled()) return std::unexpected(SummaryError::cancelled);
  if (extracts.empty()) {
    base::logging::warn(kTarget,
                        "summary: every one of {} MAP pass(es) failed — refusing to overwrite with a placeholder",
                        chunks->size());
    return std::unexpected(SummaryError::protocol);
  }
  auto merged = merge_extracts(std::move(extracts));

  auto headline = headline_pass(client, lines, names, merged.narratives);
  if (client.cancelled()) return std::unexpected(SummaryError::cancelled);
  std::string summary = headline.summary;
  if (base::text::trim(summary).empty()) summary = Reduce{client, transcript, stats, truncated}.run(merged.narratives);
  if (client.cancelled()) return std::unexpected(SummaryError::cancelled);
  if (base::text::trim(headline.title).empty()) headline.title = fallback_title(summary);

  MeetingSummary result;
  result.action_items = to_items(merged.actions, lines);
  result.decisions = to_items(merged.decisions, lines);
  result.open_questions = to_items(merged.questions, lines);
  result.markdown = render_notes(headline, names, summary, result.action_items, result.decisions,
                                 result.open_questions, chunks_cut, chunks->size(), truncated);
  result.model_id = client.model_id();
  if (base::text::trim(summary).empty() && result.action_items.empty() && result.decisions.empty() &&
      result.open_questions.empty()) {
    base::logging::warn(kTarget,
                        "summary: {} MAP pass(es) answered with no content — refusing to store an empty summary",
                        chunks->size());
    return std::unexpected(SummaryError::empty);
  }
  result.summary = std::move(summary);
  result.chunks = chunks->size();
  result.chunks_cut = chunks_cut;
  result.dropped = merged.dropped;
  result.truncated = truncated;
  return result;
}

// Keeps the run's tally installed for exactly the run, whatever way it ends.
class TallyScope {
 public:
  TallyScope() : previous_(install_tally()) {}
  ~TallyScope() {
    if (!taken_) take_tally(std::move(previous_));
  }
  TallyScope(const TallyScope&) = delete;
  TallyScope& operator=(const TallyScope&) = delete;
  Tally take() {
    taken_ = true;
    return take_tally(std::move(previous_));
  }

 private:
  std::optional<Tally> previous_;
  bool taken_ = false;
};

}  // namespace

std::string summary_run_line(const RunStats& s) {
  std::uint64_t total = 0;
  std::string reasons;
  for (const auto& [reason, count] : s.tally) {
    total += count;
    reasons += fmt::format(" {}={}", reason, count);
  }
  return fmt::format(
      "summary run: outcome={} model_load_ms={} map_passes={} map_failed={} map_ms={} reduce_passes={} "
      "reduce_failed={} reduce_ms={} rejections={}{}",
      s.outcome, s.model_load_ms ? fmt::to_string(*s.model_load_ms) : std::string("n/a"), s.map_passes,
      s.map_failed, s.map_ms, s.reduce_passes, s.reduce_failed, s.reduce_ms, total, reasons);
}

std::expected<MeetingSummary, SummaryError> summarize_segments_with(
    const std::vector<storage::meetings::MeetingSegment>& segments, SummaryClient& client,
    const SpeakerSource& speakers) {
  RunStats stats;
  stats.model_load_ms = client.model_load_ms();
  TallyScope scope;
  auto result = run(segments, client, speakers, stats);
  stats.tally = scope.take();
  if (!result) stats.outcome = std::string(error_name(result.error()));
  base::logging::info(kTarget, "{}", summary_run_line(stats));
  return result;
}

}  // namespace meeting_notes::summarize
