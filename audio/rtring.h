#pragma once
// A fixed single-producer, single-consumer ring for real-time audio.
//
// The producer (an audio callback) must never lock, allocate or wait, so the storage
// is allocated once and a full ring refuses the newest items and counts them instead
// of overwriting unread data. Positions are monotonic 64-bit totals: they never wrap
// in any realistic run, so occupancy is a plain difference.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace audio::rtring {

template <typename T>
class RtRing {
 public:
  // `capacity` items, zero-filled; a capacity of 0 is stored as 1 so slots are defined.
  explicit RtRing(std::uint64_t capacity)
      : capacity_(std::max<std::uint64_t>(capacity, 1)), buffer_(std::make_unique<T[]>(capacity_)) {}
  RtRing(const RtRing&) = delete;
  RtRing& operator=(const RtRing&) = delete;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t write_pos() const { return write_pos_.load(std::memory_order_acquire); }
  std::uint64_t read_pos() const { return read_pos_.load(std::memory_order_acquire); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t occupancy() const {
    std::uint64_t r = read_pos(), w = write_pos();
    return w > r ? w - r : 0;
  }

  // Producer: writes the first items of `src` that fit, converting each with `conv`
  // as it is stored; the rest are counted as dropped. Only whole groups of `group`
  // items are written, so interleaved frames never split across a drop. Returns the
  // number written.
  template <typename Src, typename Conv>
  std::uint64_t push_converted(const Src* src, std::uint64_t count, Conv conv, std::uint64_t group = 1) noexcept {
    std::uint64_t w = write_pos_.load(std::memory_order_relaxed);
    std::uint64_t r = read_pos_.load(std::memory_order_acquire);
    std::uint64_t used = w > r ? w - r : 0;
    std::uint64_t free = capacity_ > used ? capacity_ - used : 0;
    std::uint64_t accepted = std::min(free, count);
    if (group > 1) accepted -= accepted % group;
    if (accepted < count) dropped_.fetch_add(count - accepted, std::memory_order_relaxed);
    std::uint64_t slot = w % capacity_;
    std::uint64_t first = std::min(accepted, capacity_ - slot);
    for (std::uint64_t i = 0; i < first; ++i) buffer_[slot + i] = conv(src[i]);
    for (std::uint64_t i = first; i < accepted; ++i) buffer_[i - first] = conv(src[i]);
    write_pos_.store(w + accepted, std::memory_order_release);
    return accepted;
  }

  // Producer: one item, or a counted drop when the ring is full.
  bool push(const T& item) noexcept {
    return push_converted(&item, 1, [](const T& x) { return x; }) == 1;
  }

  // Consumer: appends every pending item to `out` and releases their slots. `out`
  // does not allocate when its capacity already covers the ring.
  std::uint64_t pop_all(std::vector<T>& out) {
    std::uint64_t r = read_pos_.load(std::memory_order_relaxed);
    std::uint64_t w = write_pos_.load(std::memory_order_acquire);
    if (w <= r) return 0;
    std::uint64_t n = w - r;
    std::uint64_t slot = r % capacity_;
    std::uint64_t first = std::min(n, capacity_ - slot);
    out.insert(out.end(), buffer_.get() + slot, buffer_.get() + slot + first);
    out.insert(out.end(), buffer_.get(), buffer_.get() + (n - first));
    read_pos_.store(w, std::memory_order_release);
    return n;
  }

 private:
  std::uint64_t capacity_;
  std::unique_ptr<T[]> buffer_;
  // Producer and consumer positions on their own cache lines: each side writes one.
  alignas(64) std::atomic<std::uint64_t> write_pos_{0};
  alignas(64) std::atomic<std::uint64_t> read_pos_{0};
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace audio::rtring
