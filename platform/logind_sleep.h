#pragma once
// The system's sleep signals from logind over D-Bus: PrepareForSleep(true) before the
// system sleeps, PrepareForSleep(false) after it woke. A delay inhibitor is held while
// the watch lives, so the system waits (up to logind's delay limit) until the
// will-sleep callback has returned; it is released right after and taken again on wake.
// Also the idle inhibitor that keeps an ongoing recording from idle sleep.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

typedef struct _GDBusConnection GDBusConnection;

namespace platform {

// A D-Bus connection: the bus at `address`, or the system bus when it is empty.
std::expected<std::shared_ptr<GDBusConnection>, std::string> connect_bus(const std::string& address);

class LogindSleepWatch {
 public:
  struct Callbacks {
    std::function<void()> will_sleep;
    std::function<void()> did_wake;
  };
  // Subscribes on the calling thread's main context (signals arrive there) and takes
  // the first delay inhibitor; a refused inhibitor leaves the watch without one.
  static std::expected<std::unique_ptr<LogindSleepWatch>, std::string> start(std::shared_ptr<GDBusConnection> bus,
                                                                             Callbacks callbacks);
  ~LogindSleepWatch();
  LogindSleepWatch(const LogindSleepWatch&) = delete;
  LogindSleepWatch& operator=(const LogindSleepWatch&) = delete;
  bool holds_delay() const { return delay_fd_ >= 0; }

 private:
  LogindSleepWatch(std::shared_ptr<GDBusConnection> bus, Callbacks callbacks);
  void take_delay();
  void release_delay();
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, void* params,
                        void* self);

  std::shared_ptr<GDBusConnection> bus_;
  Callbacks callbacks_;
  unsigned subscription_ = 0;
  int delay_fd_ = -1;
};

// An idle-sleep inhibitor held for its life ("Murmel is recording {what}").
class IdleInhibitor {
 public:
  static std::expected<IdleInhibitor, std::string> take(GDBusConnection* bus, const std::string& what);
  IdleInhibitor(IdleInhibitor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  IdleInhibitor& operator=(IdleInhibitor&&) = delete;
  ~IdleInhibitor();

 private:
  explicit IdleInhibitor(int fd) : fd_(fd) {}
  int fd_;
};

// Asks logind for an inhibitor lock; answers its file descriptor.
std::expected<int, std::string> logind_inhibit(GDBusConnection* bus, const std::string& what, const std::string& why,
                                               const std::string& mode);

}  // namespace platform
