// The application in front as sway itself knows it: the focused window of the tree its
// IPC socket (SWAYSOCK) hands out. GTK marks a window active only once its seat has a
// keyboard, so on a seat with none (keys typed through the virtual keyboard alone) the
// accessibility bus knows no active window; the compositor always does.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/accessibility.h"
#include "platform/desktop_entries.h"

namespace platform {
namespace {

constexpr std::string_view kMagic = "i3-ipc";
constexpr std::uint32_t kGetTree = 4;
constexpr int kTimeoutMs = 1000;
constexpr std::uint32_t kMaxReply = 16u << 20;  // a tree of thousands of windows fits

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) == 1 && (p.revents & events);
}

bool read_all(int fd, char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    const auto r = ::read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One request on the IPC socket and its reply's payload, within the time limit.
std::optional<std::string> ipc(const std::string& socket_path, std::uint32_t type) {
  sockaddr_un addr{};
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return std::nullopt;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  std::array<char, 14> head{};
  std::memcpy(head.data(), kMagic.data(), kMagic.size());
  const std::uint32_t len = 0;
  std::memcpy(head.data() + 6, &len, 4);
  std::memcpy(head.data() + 10, &type, 4);
  if (::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return std::nullopt;
  if (!read_all(fd.get(), head.data(), head.size(), deadline)) return std::nullopt;
  if (std::string_view(head.data(), 6) != kMagic) return std::nullopt;
  std::uint32_t size = 0;
  std::memcpy(&size, head.data() + 6, 4);
  if (size > kMaxReply) return std::nullopt;
  std::string payload(size, '\0');
  if (!read_all(fd.get(), payload.data(), size, deadline)) return std::nullopt;
  return payload;
}

// The focused window (a view: it has a pid) anywhere in the tree.
const nlohmann::json* focused_view(const nlohmann::json& node, int depth = 0) {
  if (depth > 64 || !node.is_object()) return nullptr;
  if (node.value("focused", false) && node.contains("pid")) return &node;
  for (const char* kids : {"nodes", "floating_nodes"}) {
    auto it = node.find(kids);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it)
      if (const auto* f = focused_view(child, depth + 1)) return f;
  }
  return nullptr;
}

class SwayFrontmost final : public FrontmostApp {
 public:
  explicit SwayFrontmost(std::string socket) : socket_(std::move(socket)), entries_(application_dirs()) {}

  std::optional<FrontmostInfo> frontmost() override {
    auto tree = ipc(socket_, kGetTree);
    if (!tree) return std::nullopt;
    auto doc = nlohmann::json::parse(*tree, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return info_of(doc);
  }

  std::optional<FrontmostInfo> info_of(const nlohmann::json& tree) {
    const auto* view = focused_view(tree);
    if (!view) return std::nullopt;
    FrontmostInfo info;
    // A native window names its application by app_id; an X window by its class.
    if (auto it = view->find("app_id"); it != view->end() && it->is_string()) info.app_id = it->get<std::string>();
    if (info.app_id.empty())
      if (auto wp = view->find("window_properties"); wp != view->end() && wp->is_object())
        if (auto c = wp->find("class"); c != wp->end() && c->is_string()) info.app_id = c->get<std::string>();
    if (info.app_id.empty()) return std::nullopt;
    if (auto p = view->find("pid"); p != view->end() && p->is_number_integer()) {
      const auto pid = p->get<long long>();
      if (pid > 0 && pid < INT_MAX) info.pid = static_cast<int>(pid);
    }
    if (info.pid > 0) {
      char buf[4096];
      const std::string link = "/proc/" + std::to_string(info.pid) + "/exe";
      if (auto n = ::readlink(link.c_str(), buf, sizeof buf); n > 0) info.path = std::string(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lk(mu_);
    info.name = entries_.name_for(info.app_id, info.app_id);
    if (!info.name) info.name = info.app_id;
    return info;
  }

 private:
  std::string socket_;
  std::mutex mu_;
  DesktopEntries entries_;  // under mu_
};

}  // namespace

std::shared_ptr<FrontmostApp> make_sway_frontmost(const std::string& socket) {
  if (socket.empty()) return nullptr;
  return std::make_shared<SwayFrontmost>(socket);
}

}  // namespace platform
