#pragma once
// The seam between the microphone path and the meeting recorder.
//
// The recorder registers its running capture here; the microphone consumer only ever
// reads the slot, holding its read lock just long enough to take a counted reference,
// so a meeting that ends while a block is being handed over stays alive until the
// hand-over returns.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "audio/capture_stamp.h"

namespace meeting {

// A running meeting capture, implemented by the meeting recorder.
class MeetingCapture {
 public:
  virtual ~MeetingCapture() = default;
  // Takes one block of interleaved native-rate samples into `track` (0 = microphone)
  // with the stamps drained alongside it; converts and journals it itself.
  virtual void accept_track(std::size_t track, std::span<const float> interleaved,
                            std::span<const record::CaptureStamp> stamps) = 0;
  // Rebuilds the track's conversion for a new native format.
  virtual void retune_track(std::size_t track, std::uint32_t sample_rate, std::uint16_t channels) = 0;
  // 16 kHz samples the microphone track has produced so far.
  virtual std::uint64_t mic_output_samples() const = 0;
  // The tracks' raw 16-bit spill files in track order (0 microphone, 1 system audio),
  // read under the capture's own lock; empty while the capture holds no tracks.
  virtual std::vector<std::filesystem::path> track_spill_paths() const { return {}; }
};

class ActiveSlot {
 public:
  // A counted reference to the registered capture, or null while no meeting records.
  std::shared_ptr<MeetingCapture> get() const {
    std::shared_lock lock(mu_);
    return capture_;
  }
  void set(std::shared_ptr<MeetingCapture> capture) {
    std::unique_lock lock(mu_);
    capture_ = std::move(capture);
  }
  void clear() { set(nullptr); }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<MeetingCapture> capture_;
};

namespace active_slot {
// The process-wide registered meeting capture.
inline ActiveSlot ACTIVE;
}  // namespace active_slot

}  // namespace meeting
