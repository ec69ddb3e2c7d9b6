#include "platform/power_assertion.h"

#include <string>

#include "base/logging.h"
#include "platform/logind_sleep.h"

namespace platform::power {

std::optional<PowerAssertion> PowerAssertion::prevent_idle_sleep(std::string_view reason) {
  constexpr std::string_view kTarget = "murmel::power";
  auto bus = platform::connect_bus({});
  if (!bus) {
    base::logging::warn(kTarget, "idle-sleep assertion for {} refused: {}", reason, bus.error());
    return std::nullopt;
  }
  auto held = platform::IdleInhibitor::take(bus->get(), std::string(reason));
  if (!held) {
    base::logging::warn(kTarget, "idle-sleep assertion for {} refused: {}", reason, held.error());
    return std::nullopt;
  }
  auto hold = std::make_shared<platform::IdleInhibitor>(std::move(*held));
  return PowerAssertion(std::move(hold));
}

}  // namespace platform::power
