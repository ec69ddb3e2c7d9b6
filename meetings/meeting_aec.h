#pragma once
// Echo tools for a call's microphone track. The system track (what the machine played)
// is the reference: the coupling check looks for a sharp, consistent lag at which the
// microphone repeats it, and when there is one the echo canceller runs over the whole
// recording offline and writes a cleaned copy `{stem}.aec.wav` beside the microphone
// track; the meeting then transcribes that copy.
//
// Log lines start with "meeting_aec" and the event, then key=value pairs, and name
// files by file name only.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/meeting_files.h"

namespace meetings::meeting_aec {

// A mono WAV read lazily as floats in [-1, 1] (16-bit values ÷ 32768, other integer
// widths ÷ 2^(bits-1), 32-bit floats as stored).
class MonoStream {
 public:
  MonoStream(MonoStream&&) noexcept;
  MonoStream& operator=(MonoStream&&) noexcept;
  ~MonoStream();
  std::uint32_t sample_rate() const { return rate_; }
  // Fills the front of `out`; answers how many samples were read (0 at the end).
  std::size_t read(std::span<float> out);

 private:
  friend std::expected<MonoStream, std::string> open_mono(const std::filesystem::path& path);
  struct Handle;
  MonoStream(std::unique_ptr<Handle> h, std::uint32_t rate);
  std::unique_ptr<Handle> h_;
  std::uint32_t rate_ = 0;
};

// Errors: "open {file}: {e}", "{file}: {channels} channels, expected mono",
// "{file}: unsupported Float/{bits}" or "... Int/{bits}".
std::expected<MonoStream, std::string> open_mono(const std::filesystem::path& path);

// The file name of `path` (invalid UTF-8 replaced), "" when it has none.
std::string base(const std::filesystem::path& path);
// `{stem}.aec.wav` beside a track WAV (derived_paths_for_wav lists it with the rest).
std::filesystem::path aec_path_for(const std::filesystem::path& track_wav);

// Sorts ascending in place; the value at the index nearest to p × (n - 1); 0 when empty.
double percentile(std::vector<double>& values, double p);

struct AecReport {
  bool skipped_existing = false;
  double seconds = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t call_windows = 0;
  std::uint64_t local_windows = 0;
  double call_atten_p50_db = 0;
  double call_atten_p25_db = 0;
  double call_atten_p90_db = 0;
  double local_loss_p50_db = 0;
  double local_loss_p90_db = 0;
};
// The ten fields under their own names, keys sorted.
nlohmann::json to_json(const AecReport& report);

// Cancels the system track's echo from the microphone track into `out` (16-bit mono at
// the tracks' rate). An existing `out` is left alone and reported as skipped. Nothing
// but a complete file ever appears at `out`.
std::expected<AecReport, std::string> aec_prepass(const std::filesystem::path& mic, const std::filesystem::path& sys,
                                                  const std::filesystem::path& out);

// The microphone's lag behind the system track in ms when the two are coupled; none
// otherwise or on any failure (logged).
std::optional<double> aec_coupling(const std::filesystem::path& mic, const std::filesystem::path& sys);

// The file to transcribe as the microphone side: the echo-cancelled copy for a virtual
// meeting whose tracks are coupled (made now, or kept from an earlier run), else the
// microphone track itself. Never fails.
std::filesystem::path mic_source_for(std::string_view meeting_id, bool is_virtual, const std::filesystem::path& mic,
                                     const std::optional<std::filesystem::path>& sys);

}  // namespace meetings::meeting_aec
