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

namespace vad {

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

}  // namespace vad
