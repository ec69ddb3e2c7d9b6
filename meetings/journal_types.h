#pragma once
// The plain records of a meeting recording: what the journal's index says about a
// track, how much silence a gap needs, a track's measured clock, and the finished
// recording handed to the meeting controller.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meetings {

// Every rate of a meeting's journal and tracks.
inline constexpr std::uint32_t kMeetingRate = 16000;

// One index line: where a track stood at the time of the record.
struct IndexRecord {
  std::uint64_t host_ns = 0;           // host time of the latest anchor (0 before the first)
  std::uint64_t captured_samples = 0;  // expected position, lost frames included
  std::uint64_t spilled_samples = 0;   // samples handed to the journal so far
  bool operator==(const IndexRecord&) const = default;
};

// Silence to insert before spill position `at`, revealed by index record `record`.
struct SilenceSplice {
  std::size_t record = 0;
  std::uint64_t at = 0;
  std::uint64_t samples = 0;
  bool operator==(const SilenceSplice&) const = default;
};

enum class JournalState { recording = 0, complete = 1, partial = 2 };
inline std::string_view journal_state_text(JournalState s) {
  switch (s) {
    case JournalState::recording: return "recording";
    case JournalState::complete: return "complete";
    case JournalState::partial: return "partial";
  }
  return "partial";
}

// A track's device clock measured against the host clock.
struct TrackRate {
  std::uint32_t track = 0;
  std::uint32_t nominal_rate = kMeetingRate;
  double measured_rate = 0;
  double ppm = 0;
  std::uint64_t intervals = 0;
  std::uint64_t intervals_skipped = 0;
  double span_seconds = 0;
  double ppm_uncertainty = 0;
  std::uint64_t segments = 0;
  double drift_at_cap_ms = 0;
  bool flagged = false;
};

// A journal turned into WAV tracks.
struct FinalizedMeeting {
  std::string jid;
  std::vector<std::filesystem::path> tracks;  // only tracks that produced audio
  std::vector<std::size_t> track_indices;     // each WAV's place in the marker's tracks
  std::vector<TrackRate> rates;
  std::optional<std::string> row;  // the database meeting id the journal was bound to
  double seconds = 0;              // the longest track
  std::uint64_t spliced_samples = 0;
  bool deleted = false;  // a tombstone names the same row
  JournalState state = JournalState::partial;  // complete or partial
};

}  // namespace meetings
