#include "polish/sidecar_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text.h"

extern char** environ;

namespace polish::sidecar_process {

namespace {

constexpr std::string_view kLog = "polish";
// A line longer than this is not a protocol line; the reader treats it as a read failure
// rather than buffering without bound.
constexpr std::size_t kMaxLineBytes = 8u << 20;
constexpr std::size_t kErrLineChars = 300;

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (base::text::next(s, i) < 0) return false;
  return true;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) base::text::next(s, i);
  return std::string(s.substr(0, i));
}

// Reads `fd` line by line (a trailing "\r" dropped) until end of file, a read error or a
// wake-up on `wake`; hands each line to `line`.
template <typename OnLine>
void read_lines(int fd, int wake, bool strict_utf8, OnLine line) {
  std::string pending;
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view one(pending.data() + start, nl - start);
      if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
      if (strict_utf8 && !valid_utf8(one)) return;
      line(std::string(one));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) return;
  }
}

}  // namespace

void LineChannel::push(std::string line) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

void LineChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

LineChannel::Got LineChannel::receive(std::string& out, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; });
  if (!lines_.empty()) {
    out = std::move(lines_.front());
    lines_.pop_front();
    return Got::Line;
  }
  return closed_ ? Got::Closed : Got::Timeout;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Process::kill() {
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  if (wake.get() >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  in.reset();
  out.reset();
  err.reset();
  wake.reset();
  channel->close();
}

bool Process::write_line(std::string_view bytes) {
  if (in.get() < 0) return false;
  while (!bytes.empty()) {
    const auto n = ::write(in.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<std::unique_ptr<Process>, std::string> start(const Command& cmd, Hooks hooks) {
  // A write to a sidecar that died must fail with EPIPE rather than end this process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  int p_in[2], p_out[2], p_err[2];
  if (::pipe2(p_in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  Fd in_r(p_in[0]), in_w(p_in[1]);
  if (::pipe2(p_out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  Fd out_r(p_out[0]), out_w(p_out[1]);
  if (::pipe2(p_err, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  Fd err_r(p_err[0]), err_w(p_err[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) return std::unexpected(std::string("eventfd failed"));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  // Its own process group, so a kill also reaches anything it started; default SIGPIPE
  // and an empty mask whatever this process has set.
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> store;
  store.push_back(cmd.program.string());
  store.insert(store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, store[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("could not start {}: {}", store[0], std::strerror(rc)));

  auto p = std::make_unique<Process>();
  p->pid = pid;
  p->in = std::move(in_w);
  p->out = std::move(out_r);
  p->err = std::move(err_r);
  p->wake = std::move(wake);
  // The child holds its own copies of these ends; ours would hide its exit.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  try {
    p->out_reader = std::thread([fd = p->out.get(), w = p->wake.get(), ch = p->channel,
                                 on_ready = std::move(hooks.on_ready), on_end = std::move(hooks.on_output_end)] {
      read_lines(fd, w, true, [&](std::string line) {
        if (const auto r = polish_protocol::parse_ready(line)) {
          if (on_ready) on_ready(*r);
          return;
        }
        ch->push(std::move(line));
      });
      ch->close();
      if (on_end) on_end();
    });
    p->err_reader = std::thread([fd = p->err.get(), w = p->wake.get(), prefix = std::move(hooks.stderr_prefix)] {
      read_lines(fd, w, false, [&](std::string line) {
        base::logging::debug(kLog, "{}: {}", prefix, first_chars(line, kErrLineChars));
      });
    });
  } catch (const std::system_error&) {
    base::logging::panic("failed to spawn thread");
  }
  return p;
}

}  // namespace polish::sidecar_process
