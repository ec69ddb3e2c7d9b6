#include "app/power.h"

#include <gio/gio.h>

#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/threads.h"
#include "platform/logind_sleep.h"

namespace app::power {
namespace {

constexpr std::string_view kTarget = "murmel::power";

// A private GLib main context served by a thread of its own until stopped.
class OwnLoop {
 public:
  OwnLoop() : context_(g_main_context_new()) {}
  ~OwnLoop() {
    stop();
    g_main_context_unref(context_);
  }
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;
  GMainContext* context() const { return context_; }
  // False when the thread cannot be started.
  bool start() {
    try {
      thread_ = base::spawn_named("murmel-power", [this] {
        g_main_context_push_thread_default(context_);
        while (!stop_.load(std::memory_order_acquire)) g_main_context_iteration(context_, TRUE);
        g_main_context_pop_thread_default(context_);
      });
      return true;
    } catch (const std::system_error& e) {
      base::logging::warn(kTarget, "sleep/wake observer: its thread could not be started ({})", e.what());
      return false;
    }
  }
  // Ends the thread once the delivery in progress, if any, has returned.
  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    g_main_context_wakeup(context_);
    thread_.join();
  }

 private:
  GMainContext* context_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Observer {
  std::unique_ptr<OwnLoop> loop;  // null: the installing thread's loop delivers
  std::unique_ptr<platform::LogindSleepWatch> watch;
  ~Observer() {
    // No delivery may run while the watch goes away.
    if (loop) loop->stop();
    watch.reset();
  }
};

std::mutex observer_mu;
std::unique_ptr<Observer> observer;  // at most one per process

}  // namespace

std::string_view name(SleepEvent event) { return event == SleepEvent::WillSleep ? "WillSleep" : "DidWake"; }

void SleepWakeHub::subscribe(std::string consumer, Callback callback) {
  std::lock_guard lk(mu_);
  for (const auto& [n, cb] : consumers_) {
    if (n == consumer) {
      base::logging::warn(kTarget, "sleep/wake consumer \"{}\" subscribed twice — second ignored", consumer);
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
      base::logging::error(kTarget, "sleep/wake consumer \"{}\" panicked on {}", consumer, name(event));
    }
  }
  base::logging::info(kTarget, "sleep/wake: {} delivered to {}/{} consumers", name(event), delivered,
                      consumers_.size());
  return delivered;
}

std::size_t SleepWakeHub::size() const {
  std::lock_guard lk(mu_);
  return consumers_.size();
}

bool install_sleep_wake_observer(std::shared_ptr<SleepWakeHub> hub, const std::string& bus_address,
                                 SignalLoop signal_loop) {
  std::lock_guard lk(observer_mu);
  if (observer) {
    base::logging::warn(kTarget, "sleep/wake observer already installed — not registering a second");
    return false;
  }
  auto bus = platform::connect_bus(bus_address);
  if (!bus) {
    base::logging::warn(kTarget, "sleep/wake observer: no system bus ({}) — sleep and wake go unnoticed", bus.error());
    return false;
  }
  auto installed = std::make_unique<Observer>();
  // The watch subscribes on the calling thread's default context: for a loop of its
  // own, that context is made the caller's for the moment of the subscription.
  if (signal_loop == SignalLoop::OwnThread) {
    installed->loop = std::make_unique<OwnLoop>();
    g_main_context_push_thread_default(installed->loop->context());
  }
  auto watch = platform::LogindSleepWatch::start(
      *bus, {[hub] { hub->publish(SleepEvent::WillSleep); }, [hub] { hub->publish(SleepEvent::DidWake); }});
  if (installed->loop) g_main_context_pop_thread_default(installed->loop->context());
  if (!watch) {
    base::logging::warn(kTarget, "sleep/wake observer: {}", watch.error());
    return false;
  }
  installed->watch = std::move(*watch);
  // A signal that arrives before the thread runs waits in its context.
  if (installed->loop && !installed->loop->start()) return false;
  observer = std::move(installed);
  base::logging::info(kTarget, "sleep/wake observer registered (logind PrepareForSleep{})",
                      signal_loop == SignalLoop::OwnThread ? ", on its own thread" : "");
  return true;
}

bool unregister_sleep_wake_observer() {
  std::unique_ptr<Observer> taken;
  {
    std::lock_guard lk(observer_mu);
    taken = std::move(observer);
  }
  if (!taken) return false;
  taken.reset();
  base::logging::info(kTarget, "sleep/wake observer unregistered");
  return true;
}

}  // namespace app::power
