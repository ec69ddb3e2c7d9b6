#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/accessibility.h"
#include "tests/testkit/testkit.h"

namespace platform {
namespace {

// A socket that answers each request with one reply of sway's IPC framing.
struct FakeSway {
  testkit::TempDir dir;
  std::string path = (dir / "sway.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);

  FakeSway() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~FakeSway() { ::close(fd); }

  // Serves one connection: checks the request is GET_TREE and answers `tree`.
  std::thread serve(std::string tree) {
    return std::thread([this, tree] {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char head[14];
      std::size_t got = 0;
      while (got < sizeof head) {
        const auto n = ::read(c, head + got, sizeof head - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      std::uint32_t type = 0;
      std::memcpy(&type, head + 10, 4);
      EXPECT_EQ(std::string(head, 6), "i3-ipc");
      EXPECT_EQ(type, 4u);
      std::string reply(head, 6);
      const auto size = static_cast<std::uint32_t>(tree.size());
      reply.append(reinterpret_cast<const char*>(&size), 4);
      reply.append(reinterpret_cast<const char*>(&type), 4);
      reply += tree;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
};

TEST(SwayFrontmost, TheFocusedWindowOfTheTreeNamesTheApplication) {
  FakeSway sway;
  auto front = make_sway_frontmost(sway.path);
  ASSERT_NE(front, nullptr);
  struct C {
    std::string tree;
    std::optional<std::string> app;
    int pid;
  };
  const std::vector<C> cases = {
      {R"({"nodes":[{"nodes":[{"focused":false,"pid":10,"app_id":"foot"},
          {"focused":true,"pid":4242,"app_id":"org.gnome.gedit"}]}]})",
       "org.gnome.gedit", 4242},
      // An X window through XWayland has no app_id; its class names it.
      {R"({"nodes":[],"floating_nodes":[{"focused":true,"pid":77,"app_id":null,
          "window_properties":{"class":"XTerm"}}]})",
       "XTerm", 77},
      // The focus on an empty workspace is no application.
      {R"({"nodes":[{"focused":true,"name":"1"}]})", std::nullopt, 0},
      {"not json", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    auto served = sway.serve(c.tree);
    auto f = front->frontmost();
    served.join();
    ASSERT_EQ(f.has_value(), c.app.has_value());
    if (!f) continue;
    EXPECT_EQ(f->app_id, *c.app);
    EXPECT_EQ(f->pid, c.pid);
    EXPECT_TRUE(f->name.has_value());
  }
  // No compositor behind the socket: none, at once.
  EXPECT_EQ(make_sway_frontmost((sway.dir / "gone.sock").string())->frontmost(), std::nullopt);
  EXPECT_EQ(make_sway_frontmost(""), nullptr);
}

}  // namespace
}  // namespace platform
