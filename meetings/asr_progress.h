#pragma once
// What a meeting decoding run has finished, kept per track so that a run that stops for
// any reason resumes at the end of its last recorded window. The file store writes one
// small JSON file per track, replaced whole after every window.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "transcription/chunk_merge.h"

namespace meetings::meeting_asr {

struct MeetingProgress {
  std::string meeting_id;  // the key the progress was written under
  double processed_through_seconds = 0.0;
  std::vector<transcription::long_audio::ChunkOutcome> chunks;  // sorted by index, at most one per index
};

// Reported once per window after it is recorded.
struct ChunkTiming {
  std::uint64_t index = 0;
  double audio_seconds = 0.0;
  std::uint64_t decode_ms = 0;
  transcription::long_audio::BoundaryKind end_boundary = transcription::long_audio::BoundaryKind::Edge;
  transcription::long_audio::ChunkStatus status = transcription::long_audio::ChunkStatus::Done;
};

// Where a run keeps its finished windows; the key names one track of one meeting.
class ProgressStore {
 public:
  virtual ~ProgressStore() = default;
  virtual std::expected<MeetingProgress, std::string> load(std::string_view key) = 0;
  // Stored before the run decodes its next window.
  virtual std::expected<void, std::string> record_chunk(std::string_view key,
                                                        const transcription::long_audio::ChunkOutcome& outcome) = 0;
  virtual void record_timing(std::string_view key, const ChunkTiming& timing) = 0;
};

// "done", "asr_failed".
std::string_view chunk_status_name(transcription::long_audio::ChunkStatus status);

// The stored forms, keys in order; numbers that are not finite are written as null.
nlohmann::ordered_json to_json(const transcription::long_audio::ChunkOutcome& outcome);
nlohmann::ordered_json to_json(const MeetingProgress& progress);
// Reads the stored form back; why not when it is not one.
std::expected<MeetingProgress, std::string> parse_progress(std::string_view text);

// "{key}.asr-progress.json" in the meetings folder.
class JsonProgressStore final : public ProgressStore {
 public:
  explicit JsonProgressStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path path_for(std::string_view key) const;
  // A missing file is an empty progress; an unreadable one is too, with a warning, so a
  // damaged file costs that track's windows and never the run.
  std::expected<MeetingProgress, std::string> load(std::string_view key) override;
  std::expected<void, std::string> record_chunk(std::string_view key,
                                                const transcription::long_audio::ChunkOutcome& outcome) override;
  void record_timing(std::string_view, const ChunkTiming&) override {}

 private:
  std::filesystem::path folder_;
};

// The progress files of one meeting's tracks: "{id}.t{n}.asr-progress.json" in `folder`.
std::vector<std::filesystem::path> progress_paths(const std::filesystem::path& folder, std::string_view meeting_id,
                                                  const std::vector<int>& tracks);

}  // namespace meetings::meeting_asr
