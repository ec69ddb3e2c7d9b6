#include "meetings/segment_store.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "base/logging.h"
#include "meetings/pipeline_files.h"
#include "base/text.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "transcription/chunk_plan.h"

namespace meetings::meeting_pipeline {
namespace {

// Single spaces between words, none at the ends.
std::string collapse_space(std::string_view text) {
  std::string out;
  for (auto word : base::text::words(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

}  // namespace

std::optional<storage::meetings::NewMeetingSegment> chunk_segment(
    const transcription::long_audio::ChunkOutcome& outcome, int track) {
  using transcription::asr_engine::TimedKind;
  if (outcome.status == transcription::long_audio::ChunkStatus::AsrFailed) return std::nullopt;
  const double low = outcome.content_start - 0.000001;
  std::string text;
  double start = outcome.content_start, end = outcome.content_end;
  const bool timed = outcome.timestamp_kind == TimedKind::Segment || outcome.timestamp_kind == TimedKind::Word;
  if (timed && !outcome.spans.empty()) {
    const transcription::asr_engine::TimedSpan* first = nullptr;
    const transcription::asr_engine::TimedSpan* last = nullptr;
    for (const auto& span : outcome.spans) {
      if (span.start_seconds < low || span.start_seconds >= outcome.content_end) continue;
      if (!first) first = &span;
      last = &span;
      if (!text.empty()) text += ' ';
      text += span.text;
    }
    if (!first) return std::nullopt;
    start = first->start_seconds;
    end = last->end_seconds;
  } else {
    text = outcome.text;
  }
  text = collapse_space(text);
  if (text.empty()) return std::nullopt;
  return storage::meetings::NewMeetingSegment{start, std::max(end, start), std::move(text), std::nullopt, track};
}

SegmentWritingStore::SegmentWritingStore(const PipelineDeps& deps, std::string meeting_id, int track, double offset,
                                         double total, double duration)
    : ledger_(deps.meetings_dir),
      deps_(deps),
      meeting_id_(std::move(meeting_id)),
      track_(track),
      offset_(offset),
      total_(total),
      duration_(duration) {}

std::expected<meeting_asr::MeetingProgress, std::string> SegmentWritingStore::load(std::string_view key) {
  return ledger_.load(key);
}

std::expected<void, std::string> SegmentWritingStore::record_chunk(
    std::string_view key, const transcription::long_audio::ChunkOutcome& outcome) {
  if (auto segment = chunk_segment(outcome, track_)) {
    if (auto stored = storage::db::append_meeting_segments(*deps_.db, meeting_id_, std::span(&*segment, 1)); !stored)
      return std::unexpected(stored.error());
  }
  if (auto recorded = ledger_.record_chunk(key, outcome); !recorded) return recorded;
  auto progress = ledger_.load(key);
  if (!progress) return std::unexpected(progress.error());
  const double fraction =
      total_ > 0.0 ? std::clamp((progress->processed_through_seconds + offset_) / total_, 0.0, 1.0) : 1.0;
  const double processed = fraction * duration_;
  (void)storage::db::set_meeting_progress(*deps_.db, meeting_id_, processed);
  if (deps_.on_progress)
    deps_.on_progress(MeetingProgressEvent{meeting_id_, "transcribing",
                                           std::min(99, static_cast<int>(fraction * 100.0)), processed, duration_, {}});
  std::this_thread::yield();
  return {};
}

void SegmentWritingStore::record_timing(std::string_view, const meeting_asr::ChunkTiming& timing) {
  decode_ms_ = timing.decode_ms > std::numeric_limits<std::uint64_t>::max() - decode_ms_
                   ? std::numeric_limits<std::uint64_t>::max()
                   : decode_ms_ + timing.decode_ms;
  if (base::logging::enabled(base::logging::Level::Debug, kLogTarget))
    base::logging::debug(kLogTarget,
                         "meeting chunk track={} index={} audio_s={:.1f} decode_ms={} boundary={} status={} meeting={}",
                         track_, timing.index, timing.audio_seconds, timing.decode_ms,
                         transcription::long_audio::boundary_kind_name(timing.end_boundary),
                         meeting_asr::chunk_status_name(timing.status), meeting_id_);
}

}  // namespace meetings::meeting_pipeline
