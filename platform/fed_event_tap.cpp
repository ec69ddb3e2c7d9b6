#include "platform/fed_event_tap.h"

#include <utility>

namespace platform {

FedEventTap::FedEventTap(std::shared_ptr<EventTap> inner, bool inner_required)
    : inner_(std::move(inner)), inner_required_(inner_required) {}

std::expected<TapHandle, TapCreateError> FedEventTap::create(TapCallback callback) {
  TapHandle inner_handle = 0;
  if (inner_) {
    auto made = inner_->create(callback);
    if (made)
      inner_handle = *made;
    else if (inner_required_)
      return std::unexpected(made.error());
  }
  std::lock_guard lk(mu_);
  if (inner_handle_ && inner_handle_ != inner_handle && inner_) inner_->release(inner_handle_);
  inner_handle_ = inner_handle;
  callback_ = std::move(callback);
  enabled_ = true;
  return ++handle_;
}

void FedEventTap::enable(TapHandle tap, bool on) {
  TapHandle inner = 0;
  {
    std::lock_guard lk(mu_);
    if (tap != handle_) return;
    enabled_ = on;
    inner = inner_handle_;
  }
  if (inner) inner_->enable(inner, on);
}

bool FedEventTap::is_enabled(TapHandle tap) {
  TapHandle inner = 0;
  {
    std::lock_guard lk(mu_);
    if (tap != handle_ || !enabled_ || !callback_) return false;
    inner = inner_handle_;
  }
  return !inner || inner_->is_enabled(inner);
}

void FedEventTap::invalidate(TapHandle tap) {
  TapHandle inner = 0;
  {
    std::lock_guard lk(mu_);
    if (tap != handle_) return;
    callback_ = nullptr;
    inner = inner_handle_;
  }
  if (inner) inner_->invalidate(inner);
}

void FedEventTap::release(TapHandle tap) {
  TapHandle inner = 0;
  {
    std::lock_guard lk(mu_);
    if (tap != handle_) return;
    inner = std::exchange(inner_handle_, 0);
  }
  if (inner) inner_->release(inner);
}

void FedEventTap::run_loop() {
  bool inner_live;
  {
    std::lock_guard lk(mu_);
    inner_live = inner_handle_ != 0;
  }
  // The fed edges are delivered on the thread that feeds them; the loop only has to
  // last as long as the tap.
  if (inner_live) {
    inner_->run_loop();
    return;
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_; });
}

void FedEventTap::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (inner_) inner_->stop();
}

std::uint64_t FedEventTap::hardware_flags() {
  std::uint64_t flags = 0;
  TapHandle inner = 0;
  {
    std::lock_guard lk(mu_);
    if (held_) flags |= kFedKeyFlags;
    inner = inner_handle_;
  }
  if (inner) flags |= inner_->hardware_flags();
  return flags;
}

FedEventTap::Fed FedEventTap::feed(bool down, std::uint64_t stamp_ms, std::uint64_t age_ms) {
  TapCallback cb;
  TapEvent ev;
  {
    std::lock_guard lk(mu_);
    if (!callback_ || !enabled_) return Fed::NoListener;
    if (stamp_ms < last_stamp_) return Fed::Stale;
    last_stamp_ = stamp_ms;
    held_ = down;
    cb = callback_;
    ev.type = TapEvent::Type::FlagsChanged;
    ev.flags = down ? kFedKeyFlags : 0;
    ev.modifier_key = true;
    ev.age_ms = age_ms;
  }
  cb(ev);
  return Fed::Delivered;
}

bool FedEventTap::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

}  // namespace platform
