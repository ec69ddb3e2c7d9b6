// The smoke script hook's socket protocol, with a scripted evaluator.
#include "platform/script_hook.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"

namespace platform {
namespace {

// Sends one line and reads the one-line answer.
nlohmann::json ask(const std::filesystem::path& socket_path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "no connection";
  }
  (void)::write(fd, line.data(), line.size());
  std::string answer;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
  ::close(fd);
  return nlohmann::json::parse(answer, nullptr, false);
}

TEST(ScriptHook, AnswersEachRequestWithTheScriptsValueOrItsErrorAndOnlyItsOwnerMayConnect) {
  testkit::TempDir dir;
  const auto path = script_hook_path(dir.path());
  std::vector<std::pair<std::string, std::string>> asked;
  auto hook = ScriptHook::start(path, [&](std::string window, std::string script, std::function<void(ScriptResult)> done) {
    asked.emplace_back(window, script);
    // Answered from another thread, as the shell's main loop would.
    std::thread([window, done] {
      if (window == "main") done(nlohmann::json("Murmel"));
      else done(std::unexpected(std::string("no window labelled \"") + window + "\""));
    }).detach();
  });
  ASSERT_TRUE(hook) << hook.error();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may connect";

  EXPECT_EQ(ask(path, R"({"window":"main","script":"document.title"})" "\n"),
            nlohmann::json({{"ok", true}, {"value", "Murmel"}}));
  EXPECT_EQ(ask(path, R"({"window":"float","script":"1"})" "\n"),
            nlohmann::json({{"ok", false}, {"error", "no window labelled \"float\""}}));
  EXPECT_EQ(ask(path, "not json\n")["ok"], false);
  EXPECT_EQ(ask(path, R"({"window":"main"})" "\n")["ok"], false);
  EXPECT_EQ(asked.size(), 2u);

  hook->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ask(path, R"({"window":"main","script":"1"})" "\n"), "no connection");
}

}  // namespace
}  // namespace platform
