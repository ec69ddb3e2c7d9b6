#pragma once
// Telling the application when the computer is about to sleep and when it has woken,
// and keeping a meeting recording from being ended by idle sleep.
//
// Named consumers subscribe to one hub; the system's sleep signals (logind's
// PrepareForSleep over D-Bus) publish to it. While a delay inhibitor is held, the
// system waits for every consumer to finish before it sleeps.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform { class LogindSleepWatch; }

namespace app::power {

enum class SleepEvent { WillSleep = 0, DidWake = 1 };
// "WillSleep", "DidWake".
std::string_view name(SleepEvent event);

class SleepWakeHub {
 public:
  using Callback = std::function<void(SleepEvent)>;
  // Adds a consumer at the end; a name already subscribed is refused with a warning.
  void subscribe(std::string name, Callback callback);
  // Hands `event` to every consumer in order; one that throws is logged and left out
  // of the count, and the others still run. Answers how many completed.
  std::size_t publish(SleepEvent event);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Callback>> consumers_;
};

// Where the sleep signals are delivered, and so where the consumers run.
enum class SignalLoop {
  Caller,     // the installing thread's GLib main context, which its loop runs (GTK)
  OwnThread,  // a thread of its own, "murmel-power", running a private GLib loop: for a
              // main thread whose loop is not GLib's (the run without a display)
};

// Installs the one process-wide observer of the system's sleep signals on the bus at
// `bus_address` (empty: the system bus), publishing into `hub`. False when one is
// already installed or the bus cannot be reached (both logged).
bool install_sleep_wake_observer(std::shared_ptr<SleepWakeHub> hub, const std::string& bus_address = {},
                                 SignalLoop loop = SignalLoop::Caller);
// Removes it (ending its thread, if it has one); false when none was installed.
bool unregister_sleep_wake_observer();

}  // namespace app::power
