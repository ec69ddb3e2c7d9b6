#pragma once
// Hiding the floating pill for an hour from the tray. Every hide and every "show now"
// moves the generation on, so the timer of an older hide finds out that it no longer
// owns the pill and does nothing.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace ui::tray_menu {

class PillHide {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHour{3600};

  struct Token {
    std::uint64_t generation = 0;
    Clock::time_point deadline;
  };

  Token hide_for_an_hour(Clock::time_point now) {
    std::lock_guard lk(mu_);
    ++generation_;
    deadline_ = now + kHour;
    return {generation_, *deadline_};
  }
  // Ends the hide of `token` when it is still the current one and its hour is over.
  bool expire(const Token& token, Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (generation_ != token.generation || !deadline_ || now < token.deadline) return false;
    deadline_.reset();
    return true;
  }
  // Ends any hide; whether one was set (run out or not).
  bool show_now() {
    std::lock_guard lk(mu_);
    ++generation_;
    return std::exchange(deadline_, std::nullopt).has_value();
  }
  bool is_hidden(Clock::time_point now) const {
    std::lock_guard lk(mu_);
    return deadline_ && now < *deadline_;
  }
  std::optional<Clock::time_point> deadline() const {
    std::lock_guard lk(mu_);
    return deadline_;
  }
  std::uint64_t generation() const {
    std::lock_guard lk(mu_);
    return generation_;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace ui::tray_menu
