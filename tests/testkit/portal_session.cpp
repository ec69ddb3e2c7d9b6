#include "tests/testkit/portal_session.h"

#include <signal.h>

namespace testkit {
namespace fs = std::filesystem;

namespace {

// A session bus that activates only the permission store (the portal asks it for grants).
std::string bus_config(const fs::path& socket, const fs::path& services) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" + services.string() +
         R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

void stop_child(std::unique_ptr<Child>& child) {
  if (!child) return;
  child->send(SIGTERM);
  child->wait(15);
  child.reset();
}

}  // namespace

PortalSession::PortalSession(const fs::path& dir) : dir_(dir) {
  for (const char* sub : {"home", "config", "data", "cache", "run", "services", "portals"}) {
    fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / sub, fs::perms::owner_all);
  }
  const fs::path socket = dir_ / "run" / "bus";
  address_ = "unix:path=" + socket.string();
  env_ = {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"HOME", (dir_ / "home").string()},
          {"XDG_CONFIG_HOME", (dir_ / "config").string()},
          {"XDG_DATA_HOME", (dir_ / "data").string()},
          {"XDG_CACHE_HOME", (dir_ / "cache").string()},
          {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
          {"XDG_CURRENT_DESKTOP", "murmeltest"},
          // Where this portal version reads its backends' .portal files.
          {"XDG_DESKTOP_PORTAL_DIR", (dir_ / "portals").string()}};
  write_text(dir_ / "services" / "permission-store.service",
             "[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\nExec=/usr/libexec/xdg-permission-store\n");
  write_text(dir_ / "portals" / "murmeltest.portal",
             "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.murmeltest\n"
             "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;org.freedesktop.impl.portal.RemoteDesktop;\n"
             "UseIn=murmeltest\n");
  write_text(dir_ / "bus.conf", bus_config(socket, dir_ / "services"));
  bus_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                               "--nopidfile"},
      std::map<std::string, std::string>{}, dir_);
  eventually([&] { return fs::exists(socket); }, 20);
}

PortalSession::~PortalSession() {
  stop();
  stop_child(bus_);  // the permission store leaves with its bus
}

bool PortalSession::wait_for_name(const std::string& name) {
  return eventually(
      [&] {
        auto r = run_process({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                             {}, 10);
        return r.exit_code == 0 && r.out.find("boolean true") != std::string::npos;
      },
      30);
}

bool PortalSession::start() {
  auto env = env_;
  env["GSETTINGS_BACKEND"] = "memory";
  backend_ = std::make_unique<Child>(
      std::vector<std::string>{MURMEL_TEST_PORTAL_BACKEND, (dir_ / "backend-calls.txt").string()}, env, dir_);
  if (!wait_for_name("org.freedesktop.impl.portal.desktop.murmeltest")) {
    why_ = "the scripted backend did not reach the bus: " + backend_->err();
    return false;
  }
  portal_ = std::make_unique<Child>(std::vector<std::string>{kPortal, "--verbose"}, env, dir_ / "run");
  if (!wait_for_name("org.freedesktop.portal.Desktop")) {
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
  auto r = run_process({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply",
                        "--dest=org.freedesktop.impl.portal.desktop.murmeltest", "/org/murmeltest",
                        "org.murmeltest.Control.Emit", "string:" + id, std::string("boolean:") + (activated ? "true" : "false")},
                       {}, 10);
  return r.exit_code == 0;
}

}  // namespace testkit
