#include "tests/testkit/pulse_server.h"

#include <signal.h>

#include <map>
#include <vector>

namespace testkit {

namespace {
constexpr const char* kServer = "/usr/bin/pulseaudio";
}  // namespace

bool PulseServer::installed() { return std::filesystem::exists(kServer); }

PulseServer::PulseServer(bool export_address) {
  if (!installed()) return;
  const auto socket = dir_.path() / "native";
  address_ = "unix:" + socket.string();
  const std::string d = dir_.path().string();
  // No autospawn, no idle exit, no shared memory: one foreground server that lives as
  // long as the fixture and keeps all its state in the fixture's folder. The sink loads
  // before the socket opens, so a client that finds the socket finds the sink too.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{kServer, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--disable-shm=yes", "-L", "module-null-sink sink_name=murmel_test rate=48000 channels=2",
                               "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1"},
      std::map<std::string, std::string>{{"HOME", d}, {"XDG_RUNTIME_DIR", d}, {"PULSE_RUNTIME_PATH", d}},
      dir_.path());
  up_ = eventually([&] { return std::filesystem::exists(socket); }, 20);
  if (up_ && export_address) env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", address_.c_str());
}

PulseServer::~PulseServer() {
  env_.reset();
  if (child_) child_->send(SIGTERM), child_->wait(10);
}

std::string PulseServer::log() const { return child_ ? child_->err() : ""; }

}  // namespace testkit
