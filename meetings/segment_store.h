#pragma once
// The progress store a meeting job hands to each track's decoding run: every finished
// window becomes a stored transcript segment first, then a ledger entry, then progress
// the user sees. Storing the segment before the ledger means a crash between the two
// leaves a segment the ledger lacks (the job cuts it before resuming), never a recorded
// window whose words were lost.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "meetings/asr_progress.h"
#include "meetings/meeting_pipeline.h"
#include "storage/meeting_types.h"

namespace meetings::meeting_pipeline {

// The segment one decoded window stores: its words whose start lies in the window's own
// content (the overlap belongs to the window before), white space collapsed. None for a
// failed window, one without words there, or one with no text.
std::optional<storage::meetings::NewMeetingSegment> chunk_segment(
    const transcription::long_audio::ChunkOutcome& outcome, int track);

class SegmentWritingStore final : public meeting_asr::ProgressStore {
 public:
  // `offset`: seconds of the job's tracks before this one; `total`: seconds of all of
  // them; `duration`: the meeting's length, which progress is reported against.
  SegmentWritingStore(const PipelineDeps& deps, std::string meeting_id, int track, double offset, double total,
                      double duration);

  std::expected<meeting_asr::MeetingProgress, std::string> load(std::string_view key) override;
  std::expected<void, std::string> record_chunk(std::string_view key,
                                                const transcription::long_audio::ChunkOutcome& outcome) override;
  void record_timing(std::string_view key, const meeting_asr::ChunkTiming& timing) override;

  // Decode milliseconds reported so far.
  std::uint64_t decode_ms() const { return decode_ms_; }

 private:
  meeting_asr::JsonProgressStore ledger_;
  const PipelineDeps& deps_;
  std::string meeting_id_;
  int track_;
  double offset_, total_, duration_;
  std::uint64_t decode_ms_ = 0;
};

}  // namespace meetings::meeting_pipeline
