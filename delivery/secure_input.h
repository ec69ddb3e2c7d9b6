#pragma once
// The Secure Input watchdog: while some application holds secure keyboard entry, the
// push-to-talk listener sees no keys, so the status line and the tray say who holds
// it and how to get out. A hold shorter than one poll is never reported, and a hold by
// the login window (a locked screen) is not a block.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace delivery::secure_input {

inline constexpr std::string_view kTarget = "murmel::delivery::secure_input";
inline constexpr std::chrono::seconds kPoll{2};

struct SecureInputStatus {
  std::optional<std::string> holder;  // "{name} (pid {pid})"
  bool blocked = false;
  // The user text of a block.
  std::string detail() const;
  bool operator==(const SecureInputStatus&) const = default;
};

// Where the watchdog looks. This desktop has no secure keyboard entry that hides keys
// from other clients, so the live probe never reports one.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual bool enabled() = 0;
  // The holder's label, when it can be found.
  virtual std::optional<std::string> culprit() = 0;
};
std::shared_ptr<Probe> live_probe();

using Publish = std::function<void(const SecureInputStatus&)>;

// One poll of the watchdog's state machine (off → seen once → reported).
class Watchdog {
 public:
  void poll(Probe& probe, const Publish& publish);

 private:
  enum class Phase { Off, SeenOnce, Reported };
  Phase phase_ = Phase::Off;
  std::uint32_t count_ = 0;
};

inline std::atomic<bool> RUNNING{false};

// Starts the watchdog thread "tv-secure-input" once per process; a second call drops
// its callback. The thread polls every `poll` until the process ends.
void start(std::shared_ptr<Probe> probe, Publish publish, std::chrono::milliseconds poll = kPoll);

}  // namespace delivery::secure_input
