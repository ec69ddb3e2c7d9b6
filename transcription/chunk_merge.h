#pragma once
// Joining decoded windows into one transcript. Neighbouring windows overlap (each is
// decoded with some lead-in audio) and a cut on the clock may split a word both windows
// report, so every seam is de-duplicated: on word timing when every window has it, else
// on an anchor of identical words.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transcription/chunk_plan.h"
#include "transcription/timed_transcript.h"

namespace transcription::long_audio {

enum class ChunkStatus { Done, AsrFailed };

// One decoded or failed window. Spans are in seconds of the whole track (or take).
struct ChunkOutcome {
  std::uint64_t index = 0;
  double audio_start = 0.0;
  double content_start = 0.0;
  double content_end = 0.0;
  BoundaryKind start_boundary = BoundaryKind::Edge;
  BoundaryKind end_boundary = BoundaryKind::Edge;
  ChunkStatus status = ChunkStatus::Done;
  std::string text;
  std::vector<asr_engine::TimedSpan> spans;
  asr_engine::TimedKind timestamp_kind = asr_engine::TimedKind::None;
  std::optional<std::string> error;

  // A done outcome: the transcript's words (or, without words, its segments) moved by
  // the window's audio start into track time; spans with empty text are left out.
  static ChunkOutcome from_transcript(const ChunkWindow& window, const asr_engine::TimedTranscript& transcript);
  // A failed outcome for `window`: no text, no spans, the error kept.
  static ChunkOutcome failed(const ChunkWindow& window, std::string error);
};

struct MeetingTranscript {
  std::string text;
  std::vector<asr_engine::TimedSpan> spans;
  std::uint64_t seams = 0;
  std::uint64_t tail_tokens_dropped = 0;
  std::uint64_t head_tokens_skipped = 0;
  std::uint64_t unanchored_seams = 0;
  std::uint64_t chunks_decoded = 0;
  std::uint64_t chunks_resumed = 0;
  std::uint64_t failed_windows = 0;
  double processed_through_seconds = 0.0;
  std::uint64_t yields = 0;
  std::uint64_t preempted = 0;
  bool timed_merge = false;
  bool incomplete = false;
};

// Result of the word join.
struct SegmentedMerge {
  std::vector<std::string> words;
  // Per input window, the [start, end) range of merged words that belong to it.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::uint64_t seams = 0;
  std::uint64_t tail_dropped = 0;
  std::uint64_t head_skipped = 0;
  std::uint64_t unanchored = 0;
};

// Merges the outcomes (any order) into one transcript. The counts and the flag are
// reported as given; `preempted` is left 0 for the caller to fill.
MeetingTranscript assemble(std::vector<ChunkOutcome> outcomes, std::uint64_t resumed,
                           std::uint64_t decoded, std::uint64_t yields, bool incomplete);

// Timed join over outcomes in index order: keeps each window's spans whose midpoint
// lies in its own content and lets a later window's copy of a seam word replace the
// earlier one.
std::vector<asr_engine::TimedSpan> merge_timed_reporting(const std::vector<ChunkOutcome>& outcomes);

// Word join over one word list per window, in order. `heard_again[i]` says whether
// window i's audio began before its content (a lead-in into the window before it); a
// window without one shares no audio with its neighbour, so its words are kept whole,
// however alike they read: a sentence said twice is two sentences. Missing entries
// count as a lead-in.
SegmentedMerge merge_chunk_tokens_segmented(const std::vector<std::vector<std::string>>& windows,
                                            const std::vector<bool>& heard_again = {});

}  // namespace transcription::long_audio
