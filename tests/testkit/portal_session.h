#pragma once
// The real desktop-portal service of the system on a private session bus, with the
// scripted backend of the tests behind it (for the test desktop "murmeltest"), and the
// permission store the portal keeps its grants in. Everything lives under the folder the
// test owns: the bus, the home, the runtime folder; the object stops every process.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/testkit/session_bus.h"
#include "tests/testkit/testkit.h"

namespace testkit {

class PortalSession {
 public:
  static constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
  static bool installed() { return std::filesystem::exists(kPortal); }

  // `backend_mode` is handed to the scripted backend ("create-registers": it binds as KDE
  // Plasma 5.27 does).
  explicit PortalSession(const std::filesystem::path& dir, std::string backend_mode = {});
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Starts the backend, then the portal; false (the reason in why()) when either does
  // not reach the bus. Call again after stop() for a fresh portal over the same store.
  bool start();
  void stop();
  const std::string& why() const { return why_; }

  // The bus address, home, runtime and data folders, the desktop's name.
  const std::map<std::string, std::string>& env() const { return env_; }
  const std::string& address() const { return bus_.address(); }
  // What the backend was asked, one call a line.
  std::string calls() const;
  // Makes the backend fire Activated (true) or Deactivated (false) for a shortcut.
  bool emit(const std::string& id, bool activated);
  // While held, the backend answers a BindShortcuts only when its session closes: a bind
  // waits for the desktop until then.
  bool hold_binds(bool held);
  // Makes the backend drop a bound shortcut and say so, as the desktop's settings would.
  bool unbind(const std::string& id);

 private:
  bool control(const std::string& method, std::vector<std::string> args);

  std::filesystem::path dir_;
  std::string backend_mode_;
  SessionBus bus_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> backend_, portal_;
  std::string why_;
};

}  // namespace testkit
