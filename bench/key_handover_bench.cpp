// How long a key the desktop's own binding passes on (`murmel --ptt press`, as sway,
// Hyprland and GNOME before 48 run it) takes from the command's start until the running
// program has it: the command started as the compositor starts it (fork and exec), its
// message read by a listener on the single-instance socket that acknowledges it as the
// program does. Once through `murmel` itself, once through `murmel-key`, the small
// program that carries only the key commands.
//
// The release→whole-text figures of each desktop, and press→armed, come from the
// end-to-end tests, which print them (tests/openbox_dictation_e2e_test.cpp,
// tests/wayland_keys_e2e_test.cpp).
//
// One sitting on the shared 15-core machine under other builds, ten runs each (mean ms
// from exec to the message):
//   murmel --ptt press      204 (nearly all of it loading GTK, WebKit and the engine)
//   murmel-key --ptt press  10.5
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/lifecycle.h"
#include "base/build_identity.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A data root and runtime folder of the bench's own, and the listener the commands find.
struct Listener {
  fs::path dir = fs::temp_directory_path() / ("key-handover-bench-" + std::to_string(::getpid()));
  app::lifecycle::HandoffPaths paths;
  int fd = -1;
  int acks = 0;

  Listener() {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("MURMEL_DATA_DIR", (dir / "root").c_str(), 1);
    paths = app::lifecycle::handoff_paths(base::build_identity::kBundleId, dir / "root");
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    paths.socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Waits for one message and acknowledges it; the instant it was whole.
  Clock::time_point take_one() {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    while (c >= 0 && ::read(c, buf, sizeof buf) > 0) {
    }
    const auto at = Clock::now();
    if (c >= 0) ::close(c);
    std::ofstream(paths.ack, std::ios::trunc) << "ack " << ++acks << "\n";
    return at;
  }
};

void Handover(benchmark::State& state, const char* program) {
  Listener l;
  if (l.fd < 0) {
    state.SkipWithError("cannot listen on the hand-off socket");
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program, program, "--ptt", "press", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto got = l.take_one();
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.SetIterationTime(std::chrono::duration<double>(got - start).count());
  }
}

BENCHMARK_CAPTURE(Handover, murmel, MURMEL_EXE)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(Handover, murmel_key, MURMEL_KEY_EXE)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
