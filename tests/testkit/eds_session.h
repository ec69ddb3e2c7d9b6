#pragma once
// A desktop calendar service of the test's own: a private session bus with Evolution
// Data Server's source registry and calendar factory, over a scratch home whose only
// calendars are those the test writes. The services run only while the object lives;
// it stops them and the bus, and waits for each to end.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/testkit/session_bus.h"
#include "tests/testkit/testkit.h"

namespace testkit {

class EdsSession {
 public:
  // The bus and the scratch home live under `dir`, which the test owns; nothing is started
  // but the bus.
  explicit EdsSession(const std::filesystem::path& dir);
  ~EdsSession();
  EdsSession(const EdsSession&) = delete;
  EdsSession& operator=(const EdsSession&) = delete;

  // What a client of this session needs: the bus address and the scratch home and XDG
  // folders. Meant for a child's environment or for ScopedEnv.
  const std::map<std::string, std::string>& env() const { return env_; }
  const std::string& address() const { return bus_.address(); }

  // A local calendar: its source and its events (the VEVENTs of `events`, placed in a
  // VCALENDAR). Written before the services start, or picked up by a running registry.
  void add_calendar(const std::string& uid, const std::string& name, bool enabled, const std::string& events);

  // Starts the source registry, then the calendar factory; false (with the reason in
  // `why()`) when either does not reach the bus.
  bool start();
  const std::string& why() const { return why_; }
  // The registry alone: stopped (waiting for its end) and started again.
  void stop_registry();
  bool start_registry();

 private:
  std::map<std::string, std::string> service_env() const;

  std::filesystem::path dir_;
  SessionBus bus_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> registry_, factory_;
  std::string why_;
};

// One VEVENT starting at `start` (seconds since 1970, written in UTC) and lasting 30 minutes;
// `extra` holds further property lines (each ending in "\r\n"), e.g. "URL:...\r\n".
std::string vevent(const std::string& uid, const std::string& summary, std::int64_t start,
                   const std::string& extra = "");

}  // namespace testkit
