#include "notes/polish_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <thread>

#include "app/logging.h"
#include "dictation/chars.h"

extern char** environ;

namespace polish {

namespace {

constexpr std::string_view kLog = "polish";
// A line longer than this is not a protocol line; the reader treats it as a read failure
// rather than buffering without bound.
constexpr std::size_t kMaxLineBytes = 8u << 20;
constexpr std::size_t kErrLineChars = 300;

enum Readiness : int { kLoading = 0, kReady = 1, kNotLoaded = 2 };

// Response lines from the output reader to the waiting request.
class LineChannel {
 public:
  enum class Got { Line, Timeout, Closed };
  void push(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  Got receive(std::string& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; });
    if (!lines_.empty()) {
      out = std::move(lines_.front());
      lines_.pop_front();
      return Got::Line;
    }
    return closed_ ? Got::Closed : Got::Timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (dictation::chars::next(s, i) < 0) return false;
  return true;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) dictation::chars::next(s, i);
  return std::string(s.substr(0, i));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads `fd` line by line (a trailing "\r" dropped) until end of file, a read error or a
// wake-up on `wake`; hands each line to `line`, which returns false to stop.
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
      if (!line(std::string(one))) return;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) return;
  }
}

}  // namespace

// One running sidecar process with its pipes and reader threads.
struct Sidecar {
  pid_t pid = -1;
  Fd in, out, err, wake;
  std::shared_ptr<LineChannel> channel = std::make_shared<LineChannel>();
  std::shared_ptr<std::atomic<int>> readiness = std::make_shared<std::atomic<int>>(kLoading);
  std::chrono::steady_clock::time_point started;
  std::thread out_reader, err_reader;

  ~Sidecar() { kill(); }

  // SIGKILL to the process group, reap, wake and join the readers, release the pipes.
  void kill() {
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
};

namespace {

std::expected<std::unique_ptr<Sidecar>, std::string> start(const SidecarCommand& cmd) {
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

  auto sc = std::make_unique<Sidecar>();
  sc->pid = pid;
  sc->in = std::move(in_w);
  sc->out = std::move(out_r);
  sc->err = std::move(err_r);
  sc->wake = std::move(wake);
  // The child holds its own copies of these ends; ours would hide its exit.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  sc->out_reader = std::thread([fd = sc->out.get(), w = sc->wake.get(), ch = sc->channel, ready = sc->readiness] {
    read_lines(fd, w, true, [&](std::string line) {
      if (const auto r = polish_protocol::parse_ready(line)) {
        logging::info(kLog, "polish sidecar ready: version={} model_loaded={}", r->version, r->model_loaded);
        ready->store(r->model_loaded ? kReady : kNotLoaded, std::memory_order_release);
        return true;
      }
      ch->push(std::move(line));
      return true;
    });
    ch->close();
  });
  sc->err_reader = std::thread([fd = sc->err.get(), w = sc->wake.get()] {
    read_lines(fd, w, false, [](std::string line) {
      logging::debug(kLog, "murmel-polish: {}", first_chars(line, kErrLineChars));
      return true;
    });
  });
  return sc;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::atomic<bool> MISSING_SIDECAR_REPORTED{false};

}  // namespace

std::string_view to_text(PolishError e) {
  switch (e) {
    case PolishError::ClientDeadline: return "client_deadline";
    case PolishError::NoSidecar: return "no_sidecar";
    case PolishError::Protocol: return "protocol";
    case PolishError::MaxOut: return "max_out";
  }
  return "protocol";
}

std::string_view to_text(SidecarState s) {
  switch (s) {
    case SidecarState::NotInstalled: return "not-installed";
    case SidecarState::Starting: return "starting";
    case SidecarState::Ready: return "ready";
    case SidecarState::Failed: return "failed";
  }
  return "not-installed";
}

nlohmann::json SidecarStatus::to_json() const {
  return {{"state", to_text(state)}, {"reason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)}};
}

std::optional<std::filesystem::path> expected_sidecar_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty() || !self.has_parent_path()) return std::nullopt;
  return self.parent_path() / "murmel-polish";
}

std::optional<SidecarCommand> staged_command(const std::filesystem::path& model) {
  const auto path = expected_sidecar_path();
  std::error_code ec;
  if (path && std::filesystem::is_regular_file(*path, ec)) return SidecarCommand{*path, {"--model", model.string()}};
  if (!MISSING_SIDECAR_REPORTED.exchange(true))
    logging::error(kLog, "polish sidecar binary is missing — expected it at {}",
                   path ? path->string() : std::string("(unknown: the running executable cannot be found)"));
  return std::nullopt;
}

Pool::Pool() : spawner_(staged_command), clock_([] { return std::chrono::steady_clock::now(); }) {
  last_used_ = clock_();
}

Pool::~Pool() {
  std::lock_guard lock(request_mu_);
  sidecar_.reset();
}

SidecarStatus Pool::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Pool::set_status(SidecarState state, std::optional<std::string> reason) {
  std::lock_guard lock(status_mu_);
  status_ = {state, std::move(reason)};
}

void Pool::fail(std::string_view reason) {
  set_status(SidecarState::Failed, std::string(reason));
  logging::warn(kLog, "polish sidecar failed: {}", reason);
}

std::expected<std::string, PolishError> Pool::rewrite(const std::filesystem::path& model,
                                                      const polish_protocol::PolishRequest& request) {
  std::lock_guard request_lock(request_mu_);
  const auto now = clock_();
  {
    std::lock_guard lock(last_used_mu_);
    last_used_ = now;
  }
  {
    std::lock_guard lock(model_mu_);
    if (!model_ || *model_ != model) {
      sidecar_.reset();
      model_ = model;
      deaths_ = 0;
      set_status(SidecarState::NotInstalled);
    }
  }

  if (!sidecar_) {
    if (status().state == SidecarState::Failed) return std::unexpected(PolishError::NoSidecar);
    const auto cmd = spawner_ ? spawner_(model) : std::nullopt;
    auto started = cmd ? start(*cmd) : std::unexpected(std::string("no sidecar command"));
    if (!started) {
      if (cmd) logging::debug(kLog, "{}", started.error());
      fail("spawn_failed");
      return std::unexpected(PolishError::NoSidecar);
    }
    sidecar_ = std::move(*started);
    sidecar_->started = clock_();
    logging::info(kLog, "polish sidecar starting");
    set_status(SidecarState::Starting);
  }

  switch (sidecar_->readiness->load(std::memory_order_acquire)) {
    case kLoading:
      if (clock_() - sidecar_->started <= ready_timeout_) {
        logging::info(kLog, "polish skipped: sidecar is still loading its model");
        set_status(SidecarState::Starting);
        return std::unexpected(PolishError::NoSidecar);
      }
      sidecar_.reset();
      fail("ready_timeout");
      return std::unexpected(PolishError::NoSidecar);
    case kNotLoaded:
      sidecar_.reset();
      fail("not_loaded");
      return std::unexpected(PolishError::NoSidecar);
    default:
      set_status(SidecarState::Ready);
  }

  auto answer = exchange(*sidecar_, request);
  if (answer) return answer;
  sidecar_.reset();
  if (answer.error() == PolishError::NoSidecar) {
    if (deaths_.fetch_add(1) == 0) {
      logging::warn(kLog, "polish sidecar died — one restart left this session");
      set_status(SidecarState::NotInstalled);
    } else {
      fail("died");
    }
  } else {
    set_status(SidecarState::NotInstalled);
  }
  return answer;
}

std::expected<std::string, PolishError> Pool::exchange(Sidecar& sc, const polish_protocol::PolishRequest& request) {
  const auto line = request.to_json();
  if (!line) return std::unexpected(PolishError::Protocol);
  if (!write_all(sc.in.get(), *line + "\n")) return std::unexpected(PolishError::NoSidecar);

  const auto budget = std::chrono::milliseconds(std::max<std::uint64_t>(request.deadline_ms, 1));
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    std::string got;
    switch (sc.channel->receive(got, deadline)) {
      case LineChannel::Got::Timeout: return std::unexpected(PolishError::ClientDeadline);
      case LineChannel::Got::Closed: return std::unexpected(PolishError::NoSidecar);
      case LineChannel::Got::Line: break;
    }
    const auto response = polish_protocol::parse_response_for(got, request.id);
    if (!response) continue;  // another request's answer, or noise
    if (response->err) {
      if (*response->err == "deadline") return std::unexpected(PolishError::ClientDeadline);
      if (*response->err == "max_out") return std::unexpected(PolishError::MaxOut);
      return std::unexpected(PolishError::Protocol);
    }
    if (auto text = response->into_text()) return std::move(*text);
    return std::unexpected(PolishError::Protocol);
  }
}

bool Pool::ready_line_seen() {
  std::lock_guard request_lock(request_mu_);
  return sidecar_ && sidecar_->readiness->load(std::memory_order_acquire) != kLoading;
}

bool Pool::sweep_idle() {
  std::lock_guard request_lock(request_mu_);
  if (!sidecar_) return false;
  std::chrono::steady_clock::duration idle;
  {
    std::lock_guard lock(last_used_mu_);
    idle = clock_() - last_used_;
  }
  if (idle < idle_timeout_) return false;
  sidecar_.reset();
  set_status(SidecarState::NotInstalled);
  logging::info(kLog, "polish sidecar unloaded after {}s unused — it reloads on the next take",
                std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  return true;
}

Pool& pool() {
  // Never destroyed: the sidecar is not stopped at exit (it ends when its input closes),
  // and no exit-time destructor can race a request still in flight.
  static Pool& p = *std::make_unique<Pool>().release();
  return p;
}

bool sweep_idle_sidecar() { return pool().sweep_idle(); }

SidecarStatus sidecar_status() { return pool().status(); }

std::expected<std::string, std::string> SidecarClient::rewrite(const polish_protocol::PolishRequest& request) {
  auto r = pool_.rewrite(model_, request);
  if (!r) return std::unexpected(std::string(to_text(r.error())));
  return std::move(*r);
}

}  // namespace polish
