#include "tests/testkit/portal_session.h"

namespace testkit {
namespace fs = std::filesystem;

PortalSession::PortalSession(const fs::path& dir, std::string backend_mode)
    : dir_(dir), backend_mode_(std::move(backend_mode)), bus_(dir, {"services", "portals"}), env_(bus_.env()) {
  env_["XDG_CURRENT_DESKTOP"] = "murmeltest";
  // Where this portal version reads its backends' .portal files.
  env_["XDG_DESKTOP_PORTAL_DIR"] = (dir_ / "portals").string();
  write_text(dir_ / "services" / "permission-store.service",
             "[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\nExec=/usr/libexec/xdg-permission-store\n");
  write_text(dir_ / "portals" / "murmeltest.portal",
             "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.murmeltest\n"
             "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;org.freedesktop.impl.portal.RemoteDesktop;\n"
             "UseIn=murmeltest\n");
  // The bus activates only the permission store (the portal asks it for grants).
  bus_.start(dir_ / "services");
}

PortalSession::~PortalSession() {
  stop();
  // The bus goes with its member, and the permission store with the bus.
}

bool PortalSession::start() {
  auto env = env_;
  env["GSETTINGS_BACKEND"] = "memory";
  std::vector<std::string> argv{MURMEL_TEST_PORTAL_BACKEND, (dir_ / "backend-calls.txt").string()};
  if (!backend_mode_.empty()) argv.push_back(backend_mode_);
  backend_ = std::make_unique<Child>(argv, env, dir_);
  if (!bus_.wait_for_name("org.freedesktop.impl.portal.desktop.murmeltest")) {
    why_ = "the scripted backend did not reach the bus: " + backend_->err();
    return false;
  }
  portal_ = std::make_unique<Child>(std::vector<std::string>{kPortal, "--verbose"}, env, dir_ / "run");
  if (!bus_.wait_for_name("org.freedesktop.portal.Desktop")) {
    why_ = "the portal did not reach the bus: " + portal_->err();
    return false;
  }
  return true;
}

void PortalSession::stop() {
  stop_child(portal_);
  stop_child(backend_);
}

std::string PortalSession::calls() const {
  std::error_code ec;
  if (!fs::exists(dir_ / "backend-calls.txt", ec)) return {};
  return read_text(dir_ / "backend-calls.txt");
}

// Calls a method of the backend's control interface with dbus-send's typed arguments.
bool PortalSession::control(const std::string& method, std::vector<std::string> args) {
  std::vector<std::string> cmd{"/usr/bin/dbus-send", "--bus=" + bus_.address(), "--print-reply",
                               "--dest=org.freedesktop.impl.portal.desktop.murmeltest", "/org/murmeltest",
                               "org.murmeltest.Control." + method};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return run_process(cmd, {}, 10).exit_code == 0;
}

bool PortalSession::emit(const std::string& id, bool activated) {
  return control("Emit", {"string:" + id, std::string("boolean:") + (activated ? "true" : "false")});
}

bool PortalSession::unbind(const std::string& id) { return control("Unbind", {"string:" + id}); }

bool PortalSession::hold_binds(bool held) {
  return control("HoldBinds", {std::string("boolean:") + (held ? "true" : "false")});
}

}  // namespace testkit
