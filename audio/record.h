#pragma once
// The life of one dictation take on the audio side: arming the warm microphone stream
// with the take's crash journal and spill file, ending it at the stop edge while the
// focused application is read on the caller's thread, and turning what was captured
// into the finished 16 kHz samples that are decoded, with the take's clip, speech time
// and pauses.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture_worker.h"
#include "audio/clip.h"
#include "platform/ax_context.h"

namespace audio::vad {
class WarmVad;
}

namespace audio::record {

inline constexpr std::uint64_t kTakeCapSamples = 28'800'000;  // 30 minutes at 16 kHz
inline constexpr std::size_t kMinTakeSamples = 480;           // 30 ms

// The take being captured. Dropping it releases its paths and handles; it does not
// stop the capture.
class ActiveRecording {
 public:
  std::filesystem::path clip_path;     // <recordings>/<take id>.wav
  std::filesystem::path recovery_dir;  // <data>/recovery
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<StopSignal> stop;
  std::atomic<std::uint32_t>* level = &capture_level::LEVEL;
  std::int64_t press_to_capture_ms = 0;
  bool denoise = true;
  // The take's stream as it is prepared, for reading while it records; none when the
  // take is prepared only at the stop.
  std::shared_ptr<TakePrep> prep;
};

struct EndedCapture {
  CapturedAudio audio;
  ActiveRecording recording;
  double seconds = 0.01;  // wall time from the start to the stop, at least 0.01
};

// How the stop edge reads the frontmost application and its focused element. Text
// delivery installs the real readers; until then nothing can be read.
struct FocusProbe {
  std::function<std::optional<std::string>()> app_name;
  std::function<std::optional<std::string>()> bundle_id;
  std::function<platform::focus::AxContext(const std::optional<std::string>& bundle_id)> ax_context;
};
void install_focus_probe(FocusProbe probe);
FocusProbe focus_probe();

// The stop running on "tv-capture-stop"; `join` waits for its result once.
class StopJoin {
 public:
  using Result = std::expected<EndedCapture, std::string>;
  explicit StopJoin(ActiveRecording recording);
  StopJoin(StopJoin&&) noexcept = default;
  StopJoin& operator=(StopJoin&&) noexcept = default;
  ~StopJoin();
  Result join();

 private:
  std::shared_ptr<std::optional<Result>> result_;
  std::thread thread_;
};

struct StopEdge {
  StopJoin capture;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  platform::focus::AxContext ax_context;
};

struct RecordingResult {
  std::vector<float> samples;  // what is decoded
  ClipWav clip;
  std::vector<std::pair<double, double>> pauses;  // (seconds, position 0..1) inside the speech
  double speech_seconds = 0;
  double voiced_seconds = 0;
  double capture_seconds = 0;
  std::int64_t press_to_capture_ms = 0;
  bool has_speech = true;
  bool device_errored = false;
  // The voice detector's decisions over the take before its trim, when its stream was
  // judged while it recorded, and where `samples` begin in that take.
  std::optional<std::vector<bool>> stream_voiced;
  std::size_t trimmed_from = 0;
};

// "Microphone {arm|stop} timed out after {ms}ms — …" and "Microphone {} failed — …".
std::string mic_timed_out_text(std::string_view what, int ms);
std::string mic_worker_gone_text(std::string_view what);
// "Audio too short ({} ms) — hold longer, or allow Microphone for Murmel."
std::string too_short_text(std::size_t samples);

// With `denoise`, the take's noise suppression runs while it records, and so does the
// voice detector's judging when `vad` is given (the warm detector, as the decode
// worker would pass it to `finish_recording`).
std::expected<ActiveRecording, std::string> start_recording(
    const std::filesystem::path& recordings, const std::filesystem::path& recovery, bool denoise,
    std::optional<std::chrono::steady_clock::time_point> pressed = std::nullopt,
    const std::shared_ptr<vad::WarmVad>& vad = nullptr);

std::expected<EndedCapture, std::string> end_capture(ActiveRecording recording);

StopEdge end_at_stop_edge(ActiveRecording recording, const FocusProbe& probe = focus_probe());

// Runs on the take's decode worker. `vad` trims the take when the warm detector is loaded.
std::expected<RecordingResult, std::string> finish_recording(EndedCapture ended, vad::WarmVad* vad);

// Where an over-long take is cut: the start of the last pause beginning within
// `window` before `cap`, else exactly `cap`.
std::size_t cap_cut_index(std::span<const float> samples, std::uint32_t rate, std::size_t cap,
                          std::chrono::nanoseconds window);

// Pauses inside the speech from the energy classifier's frames.
std::vector<std::pair<double, double>> pauses_of(const std::vector<std::uint8_t>& flags, double frame_seconds);

}  // namespace audio::record
