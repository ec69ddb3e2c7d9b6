#pragma once
// Cutting long audio into decode windows. A window cut on the clock is decoded with a
// little audio before its own content so the engine hears the lead-in of its first
// words; one cut in a pause starts there. One decode must stay short enough to finish
// inside the transcription service's time-out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "audio/voice_activity.h"

namespace transcription::long_audio {

// Seconds throughout. The defaults are the values the application uses.
struct ChunkConfig {
  double target_seconds = 30.0;       // preferred content length of a window
  double min_seconds = 25.0;          // shortest content length
  double max_seconds = 35.0;          // longest content length
  double overlap_seconds = 2.0;       // audio decoded before each window's content start
  double min_silence_seconds = 0.2;   // shortest pause that may take a cut

  // Nothing when the configuration is usable, else why not.
  std::expected<void, std::string> validate() const;
};

// Why a cut lies where it lies. The numeric values are the stored byte form.
enum class BoundaryKind : std::uint8_t { Edge = 0, Silence = 1, FixedClock = 2 };

// "edge", "silence", "fixed_clock".
std::string_view boundary_kind_name(BoundaryKind kind);

struct ChunkWindow {
  std::uint64_t index = 0;
  double audio_start = 0.0;    // content_start - overlap (none after a pause), never below 0
  double audio_end = 0.0;      // == content_end
  double content_start = 0.0;
  double content_end = 0.0;
  BoundaryKind start_boundary = BoundaryKind::Edge;
  BoundaryKind end_boundary = BoundaryKind::Edge;

  bool operator==(const ChunkWindow&) const = default;
};

// Windows between neighbouring cuts, numbered from `first_index`; a pair that does not
// increase is skipped. A cut without a recorded kind counts as an edge. Only a window
// that does not start in a pause has the lead-in.
std::vector<ChunkWindow> windows_from_boundaries(const std::vector<double>& cuts,
                                                 const std::vector<BoundaryKind>& kinds,
                                                 const ChunkConfig& config,
                                                 std::uint64_t first_index);

// Cuts on the clock from `resume_seconds` (not below 0): every `target_seconds` while more
// than `max_seconds` remain after the last cut, then the end. Every window but the last
// is exactly the target long.
std::vector<ChunkWindow> plan_windows_fixed(BoundaryKind start_kind, const ChunkConfig& config,
                                            std::uint64_t first_index, double total_seconds,
                                            double resume_seconds);

// Where a decoding run reads its audio from.
class SampleWindows {
 public:
  virtual ~SampleWindows() = default;
  virtual double total_seconds() const = 0;
  // The samples of [start, end) seconds, or an error text.
  virtual std::expected<std::vector<float>, std::string> window(double start, double end) const = 0;
};

// Meeting audio: 16 kHz mono.
inline constexpr int kMeetingRate = 16000;

// A finished track file, read one stretch at a time: each read opens the file again and
// reads only that stretch, so a long meeting is never held in memory.
class WavWindows final : public SampleWindows {
 public:
  // Refuses a file that is not a 16 kHz mono WAV.
  static std::expected<WavWindows, std::string> open(const std::filesystem::path& path);
  double total_seconds() const override;
  std::expected<std::vector<float>, std::string> window(double start, double end) const override;

 private:
  WavWindows(std::filesystem::path path, std::int64_t frames) : path_(std::move(path)), frames_(frames) {}
  std::filesystem::path path_;
  std::int64_t frames_ = 0;
};

// The cut in [low, high] nearest to `preferred` that lies in a pause of at least
// `min_silence` between the voiced spans (absolute seconds), 50 ms before speech resumes
// where the pause allows; the preferred point on the clock when no pause qualifies.
std::pair<BoundaryKind, double> pick_boundary(std::vector<std::pair<double, double>> spans, double preferred,
                                              double low, double high, double min_silence);

// The voiced spans (absolute seconds) of the search region [low, high]; none when they
// cannot be had there, and the cut falls on the clock.
using VoiceInRegion =
    std::function<std::optional<std::vector<std::pair<double, double>>>(double low, double high)>;

// Plans windows over [resume_seconds, total_seconds], placing each cut in a pause of the
// search region min..max seconds after the previous cut, nearest the target; a region
// without a usable pause gets a clock cut. Assumes a valid configuration.
std::vector<ChunkWindow> plan_windows_on_voice(double total_seconds, const VoiceInRegion& voice,
                                               BoundaryKind start_kind, const ChunkConfig& config,
                                               std::uint64_t first_index, double resume_seconds);

// Plans windows from `resume_seconds`, placing each cut in a pause the detector finds in
// the 25..35 s search region after the previous cut. Without a detector the plan is on
// the clock; a region that cannot be read or scanned gets a clock cut. Fails only for an
// invalid configuration.
std::expected<std::vector<ChunkWindow>, std::string> plan_windows(const SampleWindows& audio,
                                                                  audio::vad::ZuzezActivity* detector,
                                                                  BoundaryKind start_kind, const ChunkConfig& config,
                                                                  std::uint64_t first_index, double resume_seconds);

}  // namespace transcription::long_audio
