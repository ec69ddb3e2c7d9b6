#include "tests/testkit/headless_sway.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace testkit {

namespace fs = std::filesystem;

namespace {
constexpr uid_t kNobody = 65534;
bool dropping() { return ::getuid() == 0; }
}  // namespace

std::vector<std::string> as_desktop_user(std::vector<std::string> argv) {
  if (!dropping()) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void give_to_desktop_user(const fs::path& path) {
  if (dropping()) (void)!::chown(path.c_str(), kNobody, kNobody);
}

HeadlessSway::HeadlessSway(fs::path where, const std::string& config) : dir(std::move(where)), run(dir / "run") {
  // The desktop's user must get through to its runtime folder and configuration.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  give_to_desktop_user(run);
  std::ofstream(dir / "sway.conf") << config;
  fs::permissions(dir / "sway.conf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  child = std::make_unique<Child>(as_desktop_user({"/usr/bin/sway", "-c", (dir / "sway.conf").string()}),
                                  std::map<std::string, std::string>{{"HOME", dir.string()},
                                                                     {"XDG_RUNTIME_DIR", run.string()},
                                                                     {"WLR_BACKENDS", "headless"},
                                                                     {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                                     {"WLR_RENDERER", "pixman"},
                                                                     {"PATH", "/usr/bin:/bin"}},
                                  dir);
  eventually(
      [&] {
        for (const auto& e : fs::directory_iterator(run))
          if (e.path().filename().string().starts_with("wayland-") && e.path().extension() != ".lock") {
            socket = e.path();
            return true;
          }
        return false;
      },
      20);
}

HeadlessSway::~HeadlessSway() { stop(); }

void HeadlessSway::stop() {
  if (!child) return;
  child->send(SIGTERM);
  child->wait(10);
  child.reset();
}

std::map<std::string, std::string> HeadlessSway::env(const fs::path& home) const {
  return {{"HOME", home.string()},
          {"XDG_RUNTIME_DIR", run.string()},
          {"WAYLAND_DISPLAY", socket.filename().string()},
          {"GDK_BACKEND", "wayland"},
          {"PATH", "/usr/bin:/bin"}};
}

}  // namespace testkit
