#pragma once
// A private D-Bus session bus for a test's desktop services: its daemon on a socket
// under the test's folder, with scratch home and XDG folders beside it.
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "tests/testkit/testkit.h"

namespace testkit {

class SessionBus {
 public:
  // Makes the folders home, config, data, cache and run under `dir` (and those named in
  // `more`) private; the bus will listen on run/bus.
  explicit SessionBus(const std::filesystem::path& dir, std::initializer_list<const char*> more = {});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Starts the bus daemon, which activates only the services whose files are in
  // `services` (none when it is empty), and waits for its socket.
  void start(const std::filesystem::path& services = {});

  const std::string& address() const { return address_; }
  // The bus address and the scratch home and XDG folders, for a client's environment.
  std::map<std::string, std::string> env() const;
  // Whether `name` comes to have an owner on the bus (or, with owned false, to have none)
  // within 30 s.
  bool wait_for_name(const std::string& name, bool owned = true) const;

 private:
  std::filesystem::path dir_;
  std::string address_;
  std::unique_ptr<Child> daemon_;
};

// Asks a child to end (SIGTERM), kills it when it outlives 15 s, and drops it.
void stop_child(std::unique_ptr<Child>& child);

}  // namespace testkit
