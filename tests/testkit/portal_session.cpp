#include "tests/testkit/portal_session.h"

namespace testkit {
namespace fs = std::filesystem;

PortalSession::PortalSession(const fs::path& dir) : dir_(dir), bus_(dir, {"services", "portals"}), env_(bus_.env()) {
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
  backend_ = std::make_unique<Child>(
      std::vector<std::string>{MURMEL_TEST_PORTAL_BACKEND, (dir_ / "backend-calls.txt").string()}, env, dir_);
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

bool PortalSession::emit(const std::string& id, bool activated) {
  auto r = run_process({"/usr/bin/dbus-send", "--bus=" + bus_.address(), "--print-reply",
                        "--dest=org.freedesktop.impl.portal.desktop.murmeltest", "/org/murmeltest",
                        "org.murmeltest.Control.Emit", "string:" + id, std::string("boolean:") + (activated ? "true" : "false")},
                       {}, 10);
  return r.exit_code == 0;
}

bool PortalSession::hold_binds(bool held) {
  auto r = run_process({"/usr/bin/dbus-send", "--bus=" + bus_.address(), "--print-reply",
                        "--dest=org.freedesktop.impl.portal.desktop.murmeltest", "/org/murmeltest",
                        "org.murmeltest.Control.HoldBinds", std::string("boolean:") + (held ? "true" : "false")},
                       {}, 10);
  return r.exit_code == 0;
}

}  // namespace testkit
