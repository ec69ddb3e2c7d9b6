#include "tests/testkit/script_hook_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace testkit {

nlohmann::json run_page_script(const std::filesystem::path& root, const std::string& window,
                               const std::string& script) {
  using nlohmann::json;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (root / "smoke-eval.sock").string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "no hook";
  }
  const std::string line = json{{"window", window}, {"script", script}}.dump() + "\n";
  (void)::write(fd, line.data(), line.size());
  std::string answer;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
  ::close(fd);
  auto reply = json::parse(answer, nullptr, false);
  if (!reply.is_object()) return "no answer";
  return reply.value("ok", false) ? reply["value"] : json{{"error", reply["error"]}};
}

}  // namespace testkit
