#pragma once
// The consumer of one microphone stream: drains the capture ring, feeds every block to
// a running meeting and the part inside the dictation take's window to the take's
// stream DSP, and keeps the capture level meter. It also keeps the last second of the
// stream, so a take whose window starts before the arm reached the worker (the key went
// down while the stream was already open, or while it was opening) still gets the
// words spoken from the key press on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "audio/rt_capture.h"
#include "audio/stream_dsp.h"

namespace audio::record {

// The dictation take's frames in the current ring: [start, end), each unset (all ones)
// until the capture worker sets it, which it does holding the take's DSP lock. A take
// runs while start is set and end is not.
struct TakeWindow {
  static constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();
  // How far back before the arm a take may start: what the consumer keeps.
  static constexpr std::chrono::milliseconds kPreRoll{1000};
  std::atomic<std::uint64_t> start{kUnset};
  std::atomic<std::uint64_t> end{kUnset};
};

// Measures one block into the level cell (0..1000): instant attack, a decay of 40 per
// measured block. An empty block changes nothing.
void update_level(std::atomic<std::uint32_t>& cell, std::span<const float> samples);

// One consumer's state and its single pass, separate from the thread so the pass can be
// driven directly.
class Consumer {
 public:
  Consumer(std::shared_ptr<RtCapture> capture, std::shared_ptr<SharedDsp> dsp, std::shared_ptr<TakeWindow> window,
           std::atomic<std::uint32_t>& level);
  // Drains the ring once; false when no samples were pending.
  bool step();
  // Runs passes, sleeping `idle` whenever the ring is empty, until `stop` is raised
  // and the ring is empty: the ring is always drained before the consumer ends.
  void run(const std::atomic<bool>& stop, std::chrono::microseconds idle);

 private:
  // Hands the kept frames of a new take's window [start, end) that were consumed before
  // it was seen to its DSP, whose lock the caller holds.
  void feed_pre_roll(std::uint64_t start, std::uint64_t end);
  void keep_recent(std::span<const float> block);

  std::shared_ptr<RtCapture> capture_;
  std::shared_ptr<SharedDsp> dsp_;
  std::shared_ptr<TakeWindow> window_;
  std::atomic<std::uint32_t>& level_;
  std::vector<float> samples_;
  std::vector<CaptureStamp> stamps_;
  std::uint64_t consumed_frames_ = 0;
  // The newest frames consumed, interleaved, as a circle: `recent_size_` samples end
  // just before `recent_at_` (at most `TakeWindow::kPreRoll` of the stream).
  std::vector<float> recent_;
  std::size_t recent_at_ = 0;
  std::size_t recent_size_ = 0;
  std::uint64_t served_start_ = TakeWindow::kUnset;
};

// The consumer thread "tv-capture-consumer". Stopping (or dropping) raises the stop
// flag and joins; the level cell must outlive it.
class ConsumerHandle {
 public:
  static ConsumerHandle start(std::shared_ptr<RtCapture> capture, std::shared_ptr<SharedDsp> dsp,
                              std::shared_ptr<TakeWindow> window, std::atomic<std::uint32_t>& level,
                              std::chrono::microseconds idle = std::chrono::milliseconds(2));
  ConsumerHandle(ConsumerHandle&&) noexcept = default;
  ConsumerHandle& operator=(ConsumerHandle&&) noexcept;
  ~ConsumerHandle();
  void stop();

 private:
  ConsumerHandle() = default;
  std::unique_ptr<std::atomic<bool>> stop_ = std::make_unique<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace audio::record
