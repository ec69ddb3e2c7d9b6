#include "audio/consumer.h"

#include <algorithm>
#include <cmath>

#include "audio/meeting_slot.h"
#include "base/threads.h"

namespace audio::record {

void update_level(std::atomic<std::uint32_t>& cell, std::span<const float> samples) {
  if (samples.empty()) return;
  float peak = 0;
  double sum = 0;
  for (float x : samples) {
    peak = std::max(peak, std::fabs(x));
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  float x = peak * 0.35f + rms * 2.2f;
  // A non-finite sample must not turn into an undefined conversion; it reads as loud.
  x = std::isnan(x) ? 1.0f : std::clamp(x, 0.0f, 1.0f);
  auto measured = static_cast<std::uint32_t>(x * 1000.0f);
  std::uint32_t old = cell.load(std::memory_order_relaxed);
  std::uint32_t decayed = old > 40 ? old - 40 : 0;
  cell.store(std::max(measured, decayed), std::memory_order_relaxed);
}

Consumer::Consumer(std::shared_ptr<RtCapture> capture, std::shared_ptr<SharedDsp> dsp,
                   std::shared_ptr<TakeWindow> window, std::atomic<std::uint32_t>& level)
    : capture_(std::move(capture)), dsp_(std::move(dsp)), window_(std::move(window)), level_(level) {
  samples_.reserve(RtCapture::kSampleCapacity);
  stamps_.reserve(RtCapture::kStampCapacity);
  const auto frames = static_cast<std::size_t>(capture_->sample_rate) *
                      static_cast<std::size_t>(TakeWindow::kPreRoll.count()) / 1000;
  recent_.assign(std::max<std::size_t>(frames, 1) * capture_->channels, 0.0f);
}

void Consumer::keep_recent(std::span<const float> block) {
  const std::size_t cap = recent_.size();
  if (block.size() >= cap) {
    std::copy(block.end() - static_cast<std::ptrdiff_t>(cap), block.end(), recent_.begin());
    recent_at_ = 0;
    recent_size_ = cap;
    return;
  }
  const std::size_t first = std::min(block.size(), cap - recent_at_);
  std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(first),
            recent_.begin() + static_cast<std::ptrdiff_t>(recent_at_));
  std::copy(block.begin() + static_cast<std::ptrdiff_t>(first), block.end(), recent_.begin());
  recent_at_ = (recent_at_ + block.size()) % cap;
  recent_size_ = std::min(cap, recent_size_ + block.size());
}

void Consumer::feed_pre_roll(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t channels = capture_->channels;
  const std::uint64_t kept_frames = recent_size_ / channels;
  const std::uint64_t from = std::max(start, consumed_frames_ - std::min(consumed_frames_, kept_frames));
  const std::uint64_t to = std::min(consumed_frames_, end);
  if (from >= to) return;
  const std::size_t n = static_cast<std::size_t>((to - from) * channels);
  const std::size_t back = static_cast<std::size_t>((consumed_frames_ - from) * channels);
  const std::size_t cap = recent_.size();
  const std::size_t begin = (recent_at_ + cap - back) % cap;
  std::vector<float> pre(n);
  for (std::size_t i = 0; i < n; ++i) pre[i] = recent_[(begin + i) % cap];
  dsp_->dsp.push(pre);
}

bool Consumer::step() {
  samples_.clear();
  stamps_.clear();
  capture_->stamps.pop_all(stamps_);
  const std::uint64_t taken = capture_->samples.pop_all(samples_);
  if (taken == 0 && window_->start.load(std::memory_order_acquire) == served_start_) return false;

  // An arm swaps the take's DSP and sets its window in one hold of the DSP's lock, so the
  // window read here is the one of the DSP the block reaches. Read apart, a block heard
  // before a new take's arm could go by the last take's window into the new take's DSP.
  std::unique_lock lock(dsp_->mu);
  const std::uint64_t start = window_->start.load(std::memory_order_acquire);
  const std::uint64_t end = window_->end.load(std::memory_order_acquire);
  // A take armed since the last pass first gets what it missed of its window.
  if (start != TakeWindow::kUnset && start != served_start_) {
    served_start_ = start;
    feed_pre_roll(start, end);
  }
  if (taken == 0) return false;

  const std::uint64_t channels = capture_->channels;
  const std::uint64_t c = consumed_frames_;
  const std::uint64_t c_next = c + samples_.size() / channels;
  const std::uint64_t lo = std::max(c, start);
  const std::uint64_t hi = std::min(c_next, end);
  const std::span<const float> block(samples_);

  if (lo < hi) {
    std::pair<std::size_t, std::size_t> range((lo - c) * channels, (hi - c) * channels);
    {
      DictationDsp sink(dsp_->dsp);
      fan_out_block(block, stamps_, &sink, range);
    }
    lock.unlock();
    update_level(level_, block.subspan(range.first, range.second - range.first));
  } else {
    lock.unlock();
    fan_out_block(block, stamps_, nullptr, std::nullopt);
    if (meeting::active_slot::ACTIVE.get()) update_level(level_, block);
  }
  keep_recent(block);
  consumed_frames_ = c_next;
  capture_->samples_handled.fetch_add(taken, std::memory_order_release);
  return true;
}

void Consumer::run(const std::atomic<bool>& stop, std::chrono::microseconds idle) {
  for (;;) {
    if (step()) continue;
    if (stop.load(std::memory_order_acquire)) return;
    std::this_thread::sleep_for(idle);
  }
}

ConsumerHandle ConsumerHandle::start(std::shared_ptr<RtCapture> capture, std::shared_ptr<SharedDsp> dsp,
                                     std::shared_ptr<TakeWindow> window, std::atomic<std::uint32_t>& level,
                                     std::chrono::microseconds idle) {
  ConsumerHandle h;
  auto consumer = std::make_shared<Consumer>(std::move(capture), std::move(dsp), std::move(window), level);
  h.thread_ =
      base::spawn_named("tv-capture-consumer", [consumer, stop = h.stop_.get(), idle] { consumer->run(*stop, idle); });
  return h;
}

ConsumerHandle& ConsumerHandle::operator=(ConsumerHandle&& o) noexcept {
  if (this != &o) {
    stop();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

ConsumerHandle::~ConsumerHandle() { stop(); }

void ConsumerHandle::stop() {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

}  // namespace audio::record
