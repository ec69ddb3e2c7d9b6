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
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "audio/capture_stamp.h"

namespace audio::meeting {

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

// Idle: no meeting; Claimed: a start is in progress (a second start is refused);
// Active: the recording meeting's capture is registered and receives blocks.
enum class SlotState { Idle, Claimed, Active };

class ActiveSlot {
 public:
  // A counted reference to the registered capture, or null unless a meeting is Active.
  std::shared_ptr<MeetingCapture> get() const {
    std::shared_lock lock(mu_);
    return capture_;
  }
  SlotState state() const {
    std::shared_lock lock(mu_);
    return state_;
  }
  // Registers `capture` whatever the slot held (null makes it Idle).
  void set(std::shared_ptr<MeetingCapture> capture) {
    std::unique_lock lock(mu_);
    state_ = capture ? SlotState::Active : SlotState::Idle;
    capture_ = std::move(capture);
  }
  void clear() { set(nullptr); }

  // Idle becomes Claimed; false (nothing changed) in any other state.
  bool try_claim() {
    std::unique_lock lock(mu_);
    if (state_ != SlotState::Idle) return false;
    state_ = SlotState::Claimed;
    return true;
  }
  // Claimed becomes Idle; an Active slot is left alone.
  void release_claim() {
    std::unique_lock lock(mu_);
    if (state_ == SlotState::Claimed) state_ = SlotState::Idle;
  }
  // Claimed becomes Active with `capture`; false (nothing changed) otherwise.
  bool activate(std::shared_ptr<MeetingCapture> capture) {
    std::unique_lock lock(mu_);
    if (state_ != SlotState::Claimed || !capture) return false;
    capture_ = std::move(capture);
    state_ = SlotState::Active;
    return true;
  }
  // Active with this very capture becomes Idle (true); anything else is left (false).
  bool deregister(const MeetingCapture* capture) {
    std::unique_lock lock(mu_);
    if (state_ != SlotState::Active || capture_.get() != capture) return false;
    capture_.reset();
    state_ = SlotState::Idle;
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  SlotState state_ = SlotState::Idle;
  std::shared_ptr<MeetingCapture> capture_;
};

// The guard of a claim: a start that fails after claiming drops it and the slot goes
// back to Idle; once the capture is registered the guard is disarmed.
class MeetingClaim {
 public:
  explicit MeetingClaim(ActiveSlot& slot) : slot_(&slot) {}
  MeetingClaim(MeetingClaim&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
  MeetingClaim& operator=(MeetingClaim&&) = delete;
  ~MeetingClaim() {
    if (slot_) slot_->release_claim();
  }
  // Registers `capture` (Claimed becomes Active) and disarms the guard.
  bool activate(std::shared_ptr<MeetingCapture> capture) {
    if (!slot_) return false;
    bool done = slot_->activate(std::move(capture));
    if (done) slot_ = nullptr;
    return done;
  }

 private:
  ActiveSlot* slot_;
};

namespace active_slot {
// The process-wide registered meeting capture.
inline ActiveSlot ACTIVE;

// Claims the process-wide slot for a starting meeting; none while another meeting
// starts or records.
inline std::optional<MeetingClaim> claim() {
  if (!ACTIVE.try_claim()) return std::nullopt;
  return std::optional<MeetingClaim>(std::in_place, ACTIVE);
}
}  // namespace active_slot

}  // namespace audio::meeting
