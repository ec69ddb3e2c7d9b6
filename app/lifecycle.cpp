#include "app/lifecycle.h"

#include <fcntl.h>
#include <libnotify/notify.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/app_paths.h"
#include "base/logging.h"
#include "base/threads.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace app::lifecycle {

std::string sanitize(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '-' || c == '.') c = '_';
  return out;
}

namespace {

constexpr std::string_view kTarget = "murmel::lifecycle";
// A handoff message is a folder and a few arguments; anything far larger is not one.
constexpr size_t kMaxMessage = 1 << 20;

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string handoff_message(const std::string& cwd, const std::vector<std::string>& args) {
  std::string msg = cwd;
  msg.push_back('\0');
  msg.push_back('\0');
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) msg.push_back('\0');
    msg += args[i];
  }
  return msg;
}

}  // namespace

namespace {

// Eight hex digits of the data folder's resolved path (FNV-1a, folded to 32 bits).
std::string data_root_digest(const std::filesystem::path& data_root) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(data_root, ec);
  if (ec) resolved = data_root.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();  // "a/x/.." resolves to "a/"
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{:08x}", static_cast<std::uint32_t>(h ^ (h >> 32)));
}

}  // namespace

std::string handoff_stem(std::string_view bundle_id, const std::filesystem::path& data_root) {
  return fmt::format("{}_{}", sanitize(bundle_id), data_root_digest(data_root));
}

HandoffPaths handoff_paths(std::string_view bundle_id, const std::filesystem::path& data_root) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st{};
  if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
    const std::string stem = handoff_stem(bundle_id, data_root);
    return {fmt::format("{}/{}_si.sock", runtime, stem), fmt::format("{}/{}_si.ack", runtime, stem)};
  }
  const std::string stem = fmt::format("/tmp/{}_{}_{}", sanitize(bundle_id), ::getuid(), data_root_digest(data_root));
  return {stem + "_si.sock", stem + "_si.ack"};
}

std::optional<std::string> ack_stamp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) break;
  }
  ::close(fd);
  if (!base::app_paths::is_valid_utf8(out)) return std::nullopt;
  return out;
}

void write_handoff_ack(const std::string& path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::string content = fmt::format("{} {}\n", ::getpid(), ns);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    base::logging::warn(kTarget, "single instance: could not write ack {}: {}", path, std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
}

HandoffOutcome classify_connect(int error) {
  if (error == ENOENT || error == ECONNREFUSED) return NoRunningInstance{};
  return Inconclusive{std::strerror(error)};
}

HandoffOutcome handoff_to_running(const std::string& socket_path, const std::string& ack_path, const std::string& cwd,
                                  const std::vector<std::string>& args, std::chrono::nanoseconds budget) {
  const auto previous = ack_stamp(ack_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return classify_connect(errno);
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) {
    ::close(fd);
    return classify_connect(ENAMETOOLONG);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return classify_connect(e);
  }
  // Only an instance of our own user may be asked, or answer.
  if (!peer_is_us(fd)) {
    ::close(fd);
    return Inconclusive{"the handoff socket belongs to another user"};
  }
  if (!write_all(fd, handoff_message(cwd, args))) {
    int e = errno;
    ::close(fd);
    return Inconclusive{fmt::format("write: {}", std::strerror(e))};
  }
  ::close(fd);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto stamp = ack_stamp(ack_path);
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    bool presented = previous ? (stamp && *stamp != *previous) : stamp.has_value();
    if (presented) {
      ::unlink(ack_path.c_str());  // read: nothing is left behind
      return Presented{ms};
    }
    if (elapsed >= budget) return Stale{ms};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string clean_notification_text(std::string_view message) {
  std::string out;
  for (char c : message) {
    if (c == '\\') continue;
    out.push_back(c == '"' ? '\'' : c);
  }
  return out;
}

void notify_stale_instance(const std::string& message) {
  // Passed to the notification service as data; no shell ever sees it.
  if (!notify_is_initted() && !notify_init("Murmel")) return;
  NotifyNotification* n = notify_notification_new("Murmel", clean_notification_text(message).c_str(), nullptr);
  if (!n) return;
  GError* err = nullptr;
  notify_notification_show(n, &err);
  if (err) g_error_free(err);
  g_object_unref(G_OBJECT(n));
}

SingleInstanceListener::SingleInstanceListener(int fd, std::string path, Callback cb)
    : fd_(fd), path_(std::move(path)), cb_(std::move(cb)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] {
    base::set_current_thread_name("murmel-single-instance");
    serve();
  });
}

std::expected<std::unique_ptr<SingleInstanceListener>, std::string> SingleInstanceListener::start(
    const std::string& socket_path, Callback on_message) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return std::unexpected("socket path too long: " + socket_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE) {
    // A socket file left by a crashed instance: replace it only when nobody answers.
    if (std::holds_alternative<NoRunningInstance>(classify_connect([&] {
          int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
          ::close(probe);
          return rc == 0 ? EISCONN : rc;
        }()))) {
      ::unlink(socket_path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(e)));
      }
    } else {
      ::close(fd);
      return std::unexpected("another instance is listening on " + socket_path);
    }
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  }
  return std::unique_ptr<SingleInstanceListener>(new SingleInstanceListener(fd, socket_path, std::move(on_message)));
}

SingleInstanceListener::~SingleInstanceListener() {
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
  for (int f : wake_)
    if (f >= 0) ::close(f);
}

void SingleInstanceListener::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (!peer_is_us(c)) {
      base::logging::warn(kTarget, "single instance: refused a handoff from another user");
      ::close(c);
      continue;
    }
    // The sender closes when done; a silent peer must not hold the listener forever.
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string msg;
    char buf[4096];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || msg.size() > kMaxMessage) {
        ok = false;
        break;
      }
      if (n == 0) break;
      msg.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    if (!ok) continue;
    auto sep = msg.find(std::string_view("\0\0", 2));
    std::string cwd = sep == std::string::npos ? msg : msg.substr(0, sep);
    std::vector<std::string> args;
    if (sep != std::string::npos) {
      std::string rest = msg.substr(sep + 2);
      size_t start = 0;
      while (start <= rest.size()) {
        size_t end = rest.find('\0', start);
        if (end == std::string::npos) end = rest.size();
        args.push_back(rest.substr(start, end - start));
        start = end + 1;
      }
    }
    if (cb_) cb_(std::move(args), std::move(cwd));
  }
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockOutcome acquire_instance_lock(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Unavailable{std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Acquired{std::make_unique<LockFile>(fd)};
  int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK) return HeldElsewhere{};
  return Unavailable{std::strerror(e)};
}

namespace {
std::mutex g_held_mu;
std::unique_ptr<LockFile> g_held;
}  // namespace

bool hold_instance_lock(std::unique_ptr<LockFile> file) {
  std::lock_guard lk(g_held_mu);
  if (g_held) return false;
  g_held = std::move(file);
  return true;
}

bool instance_lock_held() {
  std::lock_guard lk(g_held_mu);
  return g_held != nullptr;
}

}  // namespace app::lifecycle
