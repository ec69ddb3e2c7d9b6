#include "tests/testkit/session_bus.h"

#include <signal.h>

#include <vector>

namespace testkit {
namespace fs = std::filesystem;

namespace {

// A session bus open to every client on it; it activates only what `services` holds.
std::string bus_config(const fs::path& socket, const fs::path& services) {
  const std::string service_dir = services.empty() ? "" : "  <servicedir>" + services.string() + "</servicedir>\n";
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
)" + service_dir +
         R"(  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

SessionBus::SessionBus(const fs::path& dir, std::initializer_list<const char*> more)
    : dir_(dir), address_("unix:path=" + (dir / "run" / "bus").string()) {
  std::vector<const char*> subs = {"home", "config", "data", "cache", "run"};
  subs.insert(subs.end(), more);
  for (const char* sub : subs) {
    fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / sub, fs::perms::owner_all);
  }
}

void SessionBus::start(const fs::path& services) {
  const fs::path socket = dir_ / "run" / "bus";
  write_text(dir_ / "bus.conf", bus_config(socket, services));
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                               "--nopidfile"},
      std::map<std::string, std::string>{}, dir_);
  eventually([&] { return fs::exists(socket); }, 20);
}

SessionBus::~SessionBus() { stop_child(daemon_); }

std::map<std::string, std::string> SessionBus::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},          {"HOME", (dir_ / "home").string()},
          {"XDG_CONFIG_HOME", (dir_ / "config").string()}, {"XDG_DATA_HOME", (dir_ / "data").string()},
          {"XDG_CACHE_HOME", (dir_ / "cache").string()},   {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
}

bool SessionBus::wait_for_name(const std::string& name, bool owned) const {
  return eventually(
      [&] {
        auto r = run_process({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                             {}, 10);
        return r.exit_code == 0 && r.out.find(owned ? "boolean true" : "boolean false") != std::string::npos;
      },
      30);
}

void stop_child(std::unique_ptr<Child>& child) {
  if (!child) return;
  child->send(SIGTERM);
  child->wait(15);  // kills what outlives it
  child.reset();
}

}  // namespace testkit
