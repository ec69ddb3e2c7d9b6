#include "transcription/chunk_merge.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "base/text.h"

namespace transcription::long_audio {

namespace {

// How far before a clock cut the previous window's last word may end and still be the
// same word heard again by the next window.
constexpr double kClockSeamSlackSeconds = 0.12;
// Largest start difference of two copies of one seam word.
constexpr double kSameWordStartSeconds = 1.0;
// A window whose audio starts less than this before its content has no lead-in.
constexpr double kNoLeadInSeconds = 0.01;

// Anchor search bounds of the word join: longest anchors first, nearest the end of the
// merged text first, fewest skipped lead-in words first.
constexpr std::size_t kMaxAnchor = 10;
constexpr std::size_t kMinAnchor = 3;
constexpr std::size_t kMaxTailBack = 6;
constexpr std::size_t kMaxHeadSkip = 4;

std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool seam_duplicate(const asr_engine::TimedSpan& last, const asr_engine::TimedSpan& first,
                    const ChunkOutcome& outcome) {
  const bool near = outcome.start_boundary == BoundaryKind::FixedClock
                        ? last.end_seconds >= outcome.content_start - kClockSeamSlackSeconds
                        : (first.start_seconds < last.end_seconds &&
                           last.start_seconds < first.end_seconds);
  const bool close = std::abs(first.start_seconds - last.start_seconds) <= kSameWordStartSeconds;
  if (!near || !close) return false;
  const std::string key = base::text::alnum_lower(last.text);
  return !key.empty() && key == base::text::alnum_lower(first.text);
}

bool use_timed_join(const std::vector<ChunkOutcome>& outcomes) {
  bool any_spans = false;
  for (const auto& o : outcomes) {
    if (o.status != ChunkStatus::Done) continue;
    if (!o.spans.empty()) any_spans = true;
    if (!base::text::trim(o.text).empty() && (o.spans.empty() || o.timestamp_kind == asr_engine::TimedKind::None))
      return false;
  }
  return any_spans;
}

// An outcome for `window` with its place in the track and nothing decoded yet.
ChunkOutcome placed_at(const ChunkWindow& window) {
  return ChunkOutcome{
      .index = window.index,
      .audio_start = window.audio_start,
      .content_start = window.content_start,
      .content_end = window.content_end,
      .start_boundary = window.start_boundary,
      .end_boundary = window.end_boundary,
  };
}

}  // namespace

ChunkOutcome ChunkOutcome::from_transcript(const ChunkWindow& window, const asr_engine::TimedTranscript& transcript) {
  ChunkOutcome out = placed_at(window);
  out.status = ChunkStatus::Done;
  out.text = transcript.text;
  out.timestamp_kind = transcript.kind;
  const auto& source = transcript.words.empty() ? transcript.segments : transcript.words;
  for (const auto& s : source) {
    if (s.text.empty()) continue;
    out.spans.push_back({s.start_seconds + window.audio_start, s.end_seconds + window.audio_start,
                         s.text});
  }
  return out;
}

ChunkOutcome ChunkOutcome::failed(const ChunkWindow& window, std::string error) {
  ChunkOutcome out = placed_at(window);
  out.status = ChunkStatus::AsrFailed;
  out.error = std::move(error);
  return out;
}

std::vector<asr_engine::TimedSpan> merge_timed_reporting(const std::vector<ChunkOutcome>& outcomes) {
  std::vector<asr_engine::TimedSpan> merged;
  for (const auto& o : outcomes) {
    std::vector<asr_engine::TimedSpan> kept;
    for (const auto& s : o.spans) {
      // What a window heard in its lead-in belongs to the window before it.
      const double mid = (s.start_seconds + s.end_seconds) / 2.0;
      if (o.content_start <= mid && mid < o.content_end) kept.push_back(s);
    }
    if (!merged.empty() && !kept.empty() && seam_duplicate(merged.back(), kept.front(), o))
      merged.pop_back();
    merged.insert(merged.end(), kept.begin(), kept.end());
  }
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    return a.start_seconds < b.start_seconds;
  });
  return merged;
}

namespace {

// How many words of `head` from `from` spell exactly the words of `tail`, letters and
// digits alone: one word written whole in one window and hyphenated or split in the other
// ("ill-disposed" against "ill disposed") still anchors. At most two words more or fewer;
// none when they do not spell it.
std::optional<std::size_t> same_spelling(std::span<const std::string> tail, const std::vector<std::string>& head,
                                         std::size_t from) {
  std::string want;
  for (const auto& k : tail) want += k;
  if (want.empty()) return std::nullopt;
  std::string got;
  for (std::size_t i = from; i < head.size() && got.size() < want.size(); ++i) {
    got += head[i];
    if (got.size() != want.size()) continue;
    const std::size_t p = i + 1 - from;
    if (got != want || p + 2 < tail.size() || p > tail.size() + 2) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

}  // namespace

SegmentedMerge merge_chunk_tokens_segmented(const std::vector<std::vector<std::string>>& windows,
                                            const std::vector<bool>& heard_again) {
  SegmentedMerge m;
  std::vector<std::string> keys;  // normalised key of each merged word
  for (std::size_t wi = 0; wi < windows.size(); ++wi) {
    const auto& win = windows[wi];
    std::vector<std::string> win_keys;
    win_keys.reserve(win.size());
    for (const auto& w : win) win_keys.push_back(base::text::alnum_lower(w));

    auto append_from = [&](std::size_t from) {
      for (std::size_t i = from; i < win.size(); ++i) {
        m.words.push_back(win[i]);
        keys.push_back(win_keys[i]);
      }
    };

    if (m.words.empty()) {
      append_from(0);
      m.ranges.emplace_back(0, m.words.size());
      continue;
    }

    ++m.seams;
    const std::size_t len = m.words.size();
    if (wi < heard_again.size() && !heard_again[wi]) {
      append_from(0);
      m.ranges.emplace_back(len, m.words.size());
      continue;
    }
    bool anchored = false;
    for (std::size_t q = kMaxAnchor; q >= kMinAnchor && !anchored; --q) {
      for (std::size_t r = 0; r <= kMaxTailBack && !anchored; ++r) {
        if (len < q + r) continue;
        for (std::size_t k = 0; k <= kMaxHeadSkip && !anchored; ++k) {
          const auto p = same_spelling(std::span(keys).subspan(len - r - q, q), win_keys, k);
          if (!p) continue;
          anchored = true;
          const std::size_t cut = len - r;
          m.words.resize(cut);
          keys.resize(cut);
          for (auto& [start, end] : m.ranges) {
            start = std::min(start, cut);
            end = std::min(end, cut);
          }
          m.tail_dropped += r;
          m.head_skipped += k;
          append_from(k + *p);
          m.ranges.emplace_back(cut, m.words.size());
        }
      }
    }
    if (!anchored) {
      ++m.unanchored;
      append_from(0);
      m.ranges.emplace_back(len, m.words.size());
    }
  }
  return m;
}

MeetingTranscript assemble(std::vector<ChunkOutcome> outcomes, std::uint64_t resumed,
                           std::uint64_t decoded, std::uint64_t yields, bool incomplete) {
  std::stable_sort(outcomes.begin(), outcomes.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });

  MeetingTranscript t;
  for (const auto& o : outcomes) {
    if (o.status == ChunkStatus::AsrFailed) ++t.failed_windows;
    t.processed_through_seconds = std::max(t.processed_through_seconds, o.content_end);
  }

  if (use_timed_join(outcomes)) {
    t.spans = merge_timed_reporting(outcomes);
    std::string joined;
    for (const auto& s : t.spans) {
      if (!joined.empty()) joined += ' ';
      joined += s.text;
    }
    t.text = std::string(base::text::trim(joined));
    t.seams = outcomes.empty() ? 0 : outcomes.size() - 1;
    t.timed_merge = true;
  } else {
    std::vector<std::vector<std::string>> lists;
    lists.reserve(outcomes.size());
    for (const auto& o : outcomes) {
      std::vector<std::string> words;
      if (o.status == ChunkStatus::Done)
        for (auto w : base::text::words(o.text)) words.emplace_back(w);
      lists.push_back(std::move(words));
    }
    std::vector<bool> heard_again;
    heard_again.reserve(outcomes.size());
    for (const auto& o : outcomes) heard_again.push_back(o.audio_start < o.content_start - kNoLeadInSeconds);
    const SegmentedMerge m = merge_chunk_tokens_segmented(lists, heard_again);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const auto [start, end] = m.ranges[i];
      if (start >= end) continue;
      t.spans.push_back(
          {outcomes[i].content_start, outcomes[i].content_end, join_words(m.words, start, end)});
    }
    t.text = std::string(base::text::trim(join_words(m.words, 0, m.words.size())));
    t.seams = m.seams;
    t.tail_tokens_dropped = m.tail_dropped;
    t.head_tokens_skipped = m.head_skipped;
    t.unanchored_seams = m.unanchored;
    t.timed_merge = false;
  }
  t.chunks_resumed = resumed;
  t.chunks_decoded = decoded;
  t.yields = yields;
  t.incomplete = incomplete;
  return t;
}

}  // namespace transcription::long_audio
