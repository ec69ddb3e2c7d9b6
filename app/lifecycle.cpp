#include "app/lifecycle.h"

#include <fcntl.h>
#include <libnotify/notify.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/app_paths.h"
#include "base/fsutil.h"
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

std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

bool peer_is_us(int fd) {
  const auto cred = peer_of(fd);
  return cred && cred->uid == ::getuid();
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
  // A stamp is one short line; a pipe or a link under its name is no stamp.
  auto out = base::fsutil::read_file(path, {4096, false});
  if (!out || !base::app_paths::is_valid_utf8(*out)) return std::nullopt;
  return std::move(*out);
}

void write_handoff_ack(const std::string& path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::string content = fmt::format("{} {}\n", ::getpid(), ns);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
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
  const auto peer = peer_of(fd);
  if (!peer || peer->uid != ::getuid()) {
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
    if (presented) return Presented{ms};
    if (elapsed >= budget) return Stale{ms, static_cast<std::int64_t>(peer->pid)};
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

SingleInstanceListener::SingleInstanceListener(int fd, std::string path, Callback cb, std::string ack_path)
    : fd_(fd), path_(std::move(path)), ack_path_(std::move(ack_path)), cb_(std::move(cb)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] {
    base::set_current_thread_name("murmel-single-instance");
    serve();
  });
}

std::expected<std::unique_ptr<SingleInstanceListener>, std::string> SingleInstanceListener::start(
    const std::string& socket_path, Callback on_message, std::string ack_path) {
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
  // Accepting never blocks, so the listener drains whatever queued up at once.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A deep queue: a burst of connections must not make a real launch's connect fail.
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  }
  return std::unique_ptr<SingleInstanceListener>(
      new SingleInstanceListener(fd, socket_path, std::move(on_message), std::move(ack_path)));
}

SingleInstanceListener::~SingleInstanceListener() {
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
  if (!ack_path_.empty()) ::unlink(ack_path_.c_str());
  for (int f : wake_)
    if (f >= 0) ::close(f);
}

HandoffMessage parse_handoff_message(std::string_view msg) {
  HandoffMessage out;
  const auto sep = msg.find(std::string_view("\0\0", 2));
  out.cwd = std::string(sep == std::string_view::npos ? msg : msg.substr(0, sep));
  if (sep == std::string_view::npos) return out;
  std::string_view rest = msg.substr(sep + 2);
  for (;;) {
    const auto end = rest.find('\0');
    out.args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

namespace {

// A sender writes its message at once and closes; one that has not finished within this
// is dropped. Clients are served side by side, so a slow one holds up nobody else.
constexpr auto kClientDeadline = std::chrono::milliseconds(1000);
// More connections than this at once are not launches: the oldest is dropped for each
// new one, so a flood never keeps a real launch waiting in the queue.
constexpr size_t kMaxClients = 256;

struct Client {
  int fd = -1;
  std::string message;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

void SingleInstanceListener::serve() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  auto drop = [&](size_t i) {
    ::close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = clients.size(); i-- > 0;)
      if (clients[i].deadline <= now) drop(i);
    int timeout_ms = -1;
    for (const auto& c : clients) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      timeout_ms = timeout_ms < 0 ? static_cast<int>(left) : std::min(timeout_ms, static_cast<int>(left));
    }
    fds.assign({{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wake_[0] >= 0 && fds[1].revents) break;
    // Read what the clients sent before accepting more, so the indices still match.
    std::vector<size_t> done;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      Client& c = clients[i];
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 || c.message.size() + static_cast<size_t>(n) > kMaxMessage) {
          c.deadline = {};  // dropped at the top of the loop
          break;
        }
        if (n == 0) {
          done.push_back(i);
          break;
        }
        c.message.append(buf, static_cast<size_t>(n));
      }
    }
    for (size_t k = done.size(); k-- > 0;) {
      const size_t i = done[k];
      HandoffMessage m = parse_handoff_message(clients[i].message);
      drop(i);
      // A launch always names its program: bytes without arguments are no hand-off.
      if (cb_ && !m.args.empty()) cb_(std::move(m.args), std::move(m.cwd));
    }
    if (!(fds[0].revents & POLLIN)) continue;
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) break;
      if (!peer_is_us(c)) {
        base::logging::warn(kTarget, "single instance: refused a handoff from another user");
        ::close(c);
        continue;
      }
      if (clients.size() >= kMaxClients) {
        auto oldest = std::min_element(clients.begin(), clients.end(),
                                       [](const Client& a, const Client& b) { return a.deadline < b.deadline; });
        drop(static_cast<size_t>(oldest - clients.begin()));
      }
      clients.push_back({c, {}, std::chrono::steady_clock::now() + kClientDeadline});
    }
  }
  for (auto& c : clients) ::close(c.fd);
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockOutcome acquire_instance_lock(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // A pipe, a link or a device under the lock's name is kept aside, never opened:
  // opening a pipe would wait for a reader, and a lock through a link is not ours. A
  // folder stays where it is and fails the open below.
  if (auto odd = base::fsutil::odd_kind(path)) {
    auto kept = base::fsutil::set_aside(path, ".bak");
    if (!kept) return Unavailable{fmt::format("{} is {} and could not be moved aside: {}", path, *odd, kept.error())};
    base::logging::warn(kTarget, "instance lock {} was {}; kept it as {}", path, *odd, kept->string());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Unavailable{std::strerror(errno)};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Unavailable{fmt::format("{} is not a regular file", path)};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Acquired{std::make_unique<LockFile>(fd)};
  int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK) return HeldElsewhere{};
  return Unavailable{std::strerror(e)};
}

std::optional<std::int64_t> lock_holder(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = base::fsutil::read_file("/proc/locks", {4u << 20, false});
  if (!text) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF": the device in hex, the inode.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
      const size_t j = line.find(' ', i);
      const size_t stop = j == std::string::npos ? line.size() : j;
      if (stop > i) words.push_back(line.substr(i, stop - i));
      i = stop + 1;
    }
    // A waiting lock's line starts "1: -> FLOCK": only a granted one is the holder's.
    if (words.size() < 6 || words[1] != "FLOCK" || words[5] != file) continue;
    try {
      return std::stoll(words[4]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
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
