#include "base/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace base::run_program {

namespace {

Finished finish(Finished& run, int status) {
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return std::move(run);
}

}  // namespace

std::expected<Finished, std::string> captured(const std::vector<std::string>& argv, Stream stream) {
  return captured(argv, stream, {std::chrono::milliseconds::max(), std::numeric_limits<std::size_t>::max()});
}

std::expected<Finished, std::string> captured(const std::vector<std::string>& argv, Stream stream, Bounds bounds) {
  if (argv.empty()) return std::unexpected("no program to run");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const int into = stream == Stream::Output ? 1 : 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 3 - into, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], into);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  using Clock = std::chrono::steady_clock;
  const bool timed = bounds.time != std::chrono::milliseconds::max();
  const auto deadline = timed ? Clock::now() + bounds.time : Clock::time_point::max();
  Finished run;
  std::optional<std::string> overrun;
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (timed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        overrun = fmt::format("{} ran longer than {} ms", argv[0], bounds.time.count());
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;  // the deadline is checked at the top
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      if (run.text.size() + static_cast<std::size_t>(n) > bounds.bytes) {
        overrun = fmt::format("{} wrote more than {} bytes", argv[0], bounds.bytes);
        break;
      }
      run.text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // A program that closed its output may still be running: the deadline holds for it too.
  while (timed && !overrun) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return finish(run, status);
    if (got < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) overrun = fmt::format("{} ran longer than {} ms", argv[0], bounds.time.count());
    else ::usleep(2000);
  }
  if (overrun) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (overrun) return std::unexpected(std::move(*overrun));
  return finish(run, status);
}

std::optional<std::filesystem::path> find_on_path(std::string_view tool) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / tool;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace base::run_program
