#pragma once
// Tests: a keyboard tap driven by the test. Events are queued by the test and
// delivered on the loop's thread, like a real tap's; the hardware modifier state, and
// whether the tap can be created or re-enabled, are set by the test.
#include <condition_variable>
#include <atomic>
#include <deque>
#include <optional>
#include <map>
#include <mutex>

#include "platform/event_tap.h"

namespace platform {

class FakeEventTap final : public EventTap {
 public:
  std::expected<TapHandle, TapCreateError> create(TapCallback callback) override {
    std::lock_guard lk(mu_);
    ++creates;
    if (refuse_create) return std::unexpected(*refuse_create);
    const TapHandle h = ++next_;
    taps_[h] = {std::move(callback), true};
    live_ = h;
    return h;
  }
  void enable(TapHandle tap, bool on) override {
    std::lock_guard lk(mu_);
    ++enables;
    if (auto it = taps_.find(tap); it != taps_.end() && enable_takes) it->second.enabled = on;
  }
  bool is_enabled(TapHandle tap) override {
    std::lock_guard lk(mu_);
    auto it = taps_.find(tap);
    return it != taps_.end() && it->second.enabled;
  }
  void invalidate(TapHandle tap) override {
    std::lock_guard lk(mu_);
    ++invalidations;
    if (auto it = taps_.find(tap); it != taps_.end()) it->second.callback = nullptr;
  }
  void release(TapHandle tap) override {
    std::lock_guard lk(mu_);
    taps_.erase(tap);
  }
  void run_loop() override {
    std::unique_lock lk(mu_);
    running_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) break;
      TapEvent ev = queue_.front();
      queue_.pop_front();
      auto it = taps_.find(live_);
      TapCallback cb = it != taps_.end() ? it->second.callback : nullptr;
      const bool enabled = it != taps_.end() && it->second.enabled;
      const bool disable = ev.type == TapEvent::Type::DisabledByTimeout || ev.type == TapEvent::Type::DisabledByUserInput;
      if (disable && it != taps_.end()) it->second.enabled = false;
      lk.unlock();
      if (cb && (enabled || disable)) cb(ev);
      lk.lock();
      ++delivered_;
      cv_.notify_all();
    }
    running_ = false;
    cv_.notify_all();
  }
  void stop() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::uint64_t hardware_flags() override { return hw_flags.load(); }

  // Queues an event for the loop; `wait` returns once the loop has handled it.
  void send(TapEvent ev, bool wait = true) {
    std::unique_lock lk(mu_);
    queue_.push_back(ev);
    const std::uint64_t target = delivered_ + queue_.size();
    cv_.notify_all();
    if (wait) cv_.wait_for(lk, std::chrono::seconds(5), [&] { return delivered_ >= target || stopped_; });
  }
  // The push-to-talk key (and with it the flags) going down or up; the hardware
  // state follows.
  void flags(std::uint64_t f) {
    hw_flags.store(f);
    send({TapEvent::Type::FlagsChanged, f, 63, true});
  }
  void key_down(int keycode) { send({TapEvent::Type::KeyDown, hw_flags.load(), keycode, false}); }
  void disable(TapEvent::Type type = TapEvent::Type::DisabledByTimeout) { send({type, 0, 0, false}); }
  bool wait_running(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return running_; });
  }

  std::atomic<std::uint64_t> hw_flags{0};
  // Set before `create`: the tap cannot be made.
  std::optional<TapCreateError> refuse_create;
  // False: re-enabling a switched-off tap never takes.
  std::atomic<bool> enable_takes{true};
  std::atomic<int> creates{0}, enables{0}, invalidations{0};

 private:
  struct Tap {
    TapCallback callback;
    bool enabled = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TapHandle, Tap> taps_;
  TapHandle next_ = 0, live_ = 0;
  std::deque<TapEvent> queue_;
  std::uint64_t delivered_ = 0;
  bool running_ = false, stopped_ = false;
};

}  // namespace platform
