#include "app/power.h"

#include <exception>
#include <optional>

#include "app/logging.h"
#include "platform/logind_sleep.h"

namespace power {
namespace {

constexpr std::string_view kTarget = "murmel::power";

std::mutex observer_mu;
std::unique_ptr<platform::LogindSleepWatch> observer;  // at most one per process

}  // namespace

std::string_view name(SleepEvent event) { return event == SleepEvent::WillSleep ? "WillSleep" : "DidWake"; }

void SleepWakeHub::subscribe(std::string consumer, Callback callback) {
  std::lock_guard lk(mu_);
  for (const auto& [n, cb] : consumers_) {
    if (n == consumer) {
      logging::warn(kTarget, "sleep/wake consumer \"{}\" subscribed twice — second ignored", consumer);
      return;
    }
  }
  consumers_.emplace_back(std::move(consumer), std::move(callback));
}

std::size_t SleepWakeHub::publish(SleepEvent event) {
  std::lock_guard lk(mu_);
  std::size_t delivered = 0;
  for (const auto& [consumer, callback] : consumers_) {
    try {
      callback(event);
      ++delivered;
    } catch (...) {
      logging::error(kTarget, "sleep/wake consumer \"{}\" panicked on {}", consumer, name(event));
    }
  }
  logging::info(kTarget, "sleep/wake: {} delivered to {}/{} consumers", name(event), delivered, consumers_.size());
  return delivered;
}

std::size_t SleepWakeHub::size() const {
  std::lock_guard lk(mu_);
  return consumers_.size();
}

bool install_sleep_wake_observer(std::shared_ptr<SleepWakeHub> hub, const std::string& bus_address) {
  std::lock_guard lk(observer_mu);
  if (observer) {
    logging::warn(kTarget, "sleep/wake observer already installed — not registering a second");
    return false;
  }
  auto bus = platform::connect_bus(bus_address);
  if (!bus) {
    logging::warn(kTarget, "sleep/wake observer: no system bus ({}) — sleep and wake go unnoticed", bus.error());
    return false;
  }
  auto watch = platform::LogindSleepWatch::start(
      *bus, {[hub] { hub->publish(SleepEvent::WillSleep); }, [hub] { hub->publish(SleepEvent::DidWake); }});
  if (!watch) {
    logging::warn(kTarget, "sleep/wake observer: {}", watch.error());
    return false;
  }
  observer = std::move(*watch);
  logging::info(kTarget, "sleep/wake observer registered (logind PrepareForSleep)");
  return true;
}

bool unregister_sleep_wake_observer() {
  std::unique_ptr<platform::LogindSleepWatch> taken;
  {
    std::lock_guard lk(observer_mu);
    taken = std::move(observer);
  }
  if (!taken) return false;
  taken.reset();
  logging::info(kTarget, "sleep/wake observer unregistered");
  return true;
}

}  // namespace power
