#include "platform/script_hook.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/threads.h"

namespace platform {
namespace {

constexpr std::string_view kTarget = "murmel::smoke";
constexpr std::size_t kMaxRequest = 1 << 20;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path script_hook_path(const std::filesystem::path& data_root) { return data_root / "smoke-eval.sock"; }

std::expected<std::unique_ptr<ScriptHook>, std::string> ScriptHook::start(const std::filesystem::path& socket_path,
                                                                          Evaluate evaluate) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = socket_path.string();
  if (p.size() >= sizeof addr.sun_path) return std::unexpected(fmt::format("socket path too long: {}", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ::unlink(p.c_str());
  const mode_t old = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 4) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(fmt::format("cannot listen on {}: {}", p, e));
  }
  std::unique_ptr<ScriptHook> hook(new ScriptHook(fd, socket_path, std::move(evaluate)));
  hook->thread_ = std::thread([h = hook.get()] { h->serve(); });
  return hook;
}

ScriptHook::ScriptHook(int fd, std::filesystem::path path, Evaluate evaluate)
    : fd_(fd), path_(std::move(path)), evaluate_(std::move(evaluate)) {}

ScriptHook::~ScriptHook() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void ScriptHook::serve() {
  base::set_current_thread_name("murmel-smoke-hook");
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void ScriptHook::answer(int client) {
  std::string request;
  char buf[4096];
  while (request.find('\n') == std::string::npos && request.size() < kMaxRequest) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  auto reply = [&](const nlohmann::json& j) { write_all(client, j.dump() + "\n"); };
  auto message = nlohmann::json::parse(request.substr(0, request.find('\n')), nullptr, false);
  if (!message.is_object() || !message.contains("window") || !message["window"].is_string() ||
      !message.contains("script") || !message["script"].is_string())
    return reply({{"ok", false}, {"error", "expected {\"window\": label, \"script\": text}"}});
  auto promise = std::make_shared<std::promise<ScriptResult>>();
  auto future = promise->get_future();
  evaluate_(message["window"].get<std::string>(), message["script"].get<std::string>(),
            [promise](ScriptResult r) { promise->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return reply({{"ok", false}, {"error", "the script did not answer within 30 s"}});
  auto result = future.get();
  if (result) return reply({{"ok", true}, {"value", *result}});
  base::logging::debug(kTarget, "script failed: {}", result.error());
  reply({{"ok", false}, {"error", result.error()}});
}

}  // namespace platform
