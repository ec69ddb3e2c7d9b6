#pragma once
// The Silero voice-activity model (version 4, ONNX) run through ONNX Runtime.
//
// The runtime library is loaded at run time and called through our own declaration of
// its C function table, so the program neither links against one release of it nor
// fails to start where it is missing: a missing runtime is an error of the load.
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace audio::vad {

// The runtime's Linux builds carry a usage reporter: unless told not to, creating its
// environment reads the machine id, keeps a device id and an event store under
// ~/.cache and an empty debug log in /tmp for every process, and would send the events
// out. A program that keeps speech on the device runs it with the reporter off; the
// runtime reads the switch from the environment when its environment is created.
inline constexpr const char* kRuntimeReporterSwitch = "ORT_DISABLE_TELEMETRY";

// Turns the reporter off for this process, unless the environment already says: called
// by the program before any thread starts, and by the loader before the runtime's
// environment is made (where the program did it already, that changes nothing).
void keep_runtime_reporter_off();

// One model session with its recurrent state, for 16 kHz audio. Not thread-safe: one
// pass at a time (the warm detector serialises them).
class SileroModel {
 public:
  static constexpr std::size_t kStateSize = 2 * 64;

  // Opens `model` with a single-threaded session.
  static std::expected<std::unique_ptr<SileroModel>, std::string> open(const std::filesystem::path& model);
  ~SileroModel();
  SileroModel(const SileroModel&) = delete;
  SileroModel& operator=(const SileroModel&) = delete;

  // Zeroes the recurrent state (the start of a pass).
  void reset();
  // The speech probability of one window of samples in -1..1, carrying the state on.
  std::expected<float, std::string> probability(std::span<const float> window);

  struct Impl;

 private:
  explicit SileroModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace audio::vad
