#pragma once
// Keeping the machine from idle sleep while something long runs (a meeting recording).
#include <memory>
#include <optional>
#include <string_view>

namespace platform::power {

// Held for its life; dropping it lets the machine idle-sleep again.
class PowerAssertion {
 public:
  // Asks the system's session manager (logind) for an idle inhibitor; none, with a
  // warning, when it refuses or cannot be reached.
  static std::optional<PowerAssertion> prevent_idle_sleep(std::string_view reason);
  // An assertion over any held resource (for tests and other platforms).
  explicit PowerAssertion(std::shared_ptr<void> hold) : hold_(std::move(hold)) {}

 private:
  std::shared_ptr<void> hold_;
};

}  // namespace platform::power
