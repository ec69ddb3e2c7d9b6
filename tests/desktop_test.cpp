// The program on a virtual X display of the test's own: the main window shows the
// embedded page, page calls reach the dispatcher, and a smoke run's script hook lets the
// test drive the pages.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/xvfb_display.h"
#include "tests/testkit/testkit.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::eventually;

namespace {

const char* kExe = MURMEL_EXE;

platform::test_support::XvfbDisplay& display() { return platform::test_support::shared_display(); }

std::map<std::string, std::string> env_for(const testkit::TempDir& home, const fs::path& root) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  return {{"HOME", home.path().string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"XDG_DATA_HOME", (home / "xdg").string()},
          {"DISPLAY", display().name()},
          {"NO_AT_BRIDGE", "1"},
          {"MURMEL_LOG", "info"},
          {"MURMEL_DATA_DIR", root.string()}};
}

// One request to the script hook; "no hook" when nothing listens.
json run_script(const fs::path& root, const std::string& window, const std::string& script) {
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

// Asks until the page answers `want` (pages load after the hook listens).
bool answers(const fs::path& root, const std::string& window, const std::string& script, const json& want) {
  return eventually([&] { return run_script(root, window, script) == want; }, 30);
}

TEST(Desktop, SmokeRunShowsThePagesAndTheirCallsReachTheDispatcher) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::Child app({kExe, "--smoke"}, env_for(home, root), home.path());
  ASSERT_TRUE(answers(root, "main", "document.title", "Murmel")) << app.err();
  EXPECT_EQ(run_script(root, "main", "location.href"), "murmel://localhost/index.html");
  EXPECT_TRUE(answers(root, "scratchpad", "document.title", "Scratchpad"));

  // A known command answers; an unknown one gets the dispatcher's error.
  EXPECT_EQ(run_script(root, "main", "window.__murmel.invoke('get_settings').then(s => typeof s.onboarded)"), "boolean");
  EXPECT_EQ(run_script(root, "main", "window.__murmel.invoke('no_such_command').then(() => 'resolved', e => e)"),
            "Command no_such_command not found");
  EXPECT_EQ(run_script(root, "main", "window.__murmel.invoke('check_for_update')"), nullptr);

  // A script cannot take the window to another origin.
  run_script(root, "main", "location.href = 'https://example.invalid/'; return true;");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(run_script(root, "main", "location.href"), "murmel://localhost/index.html");

  // An event one page emits reaches the other.
  ASSERT_EQ(run_script(root, "scratchpad",
                       "window.__nav = null; addEventListener('murmel:navigate', e => { window.__nav = e.detail; }); "
                       "return true;"),
            true);
  EXPECT_EQ(run_script(root, "main", "window.__murmel.emit('navigate', 'settings').then(() => 'sent')"), "sent");
  EXPECT_TRUE(answers(root, "scratchpad", "window.__nav", "settings"));

  app.send(SIGTERM);
  auto done = app.wait(30);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_FALSE(fs::exists(root / "smoke-eval.sock"));
}

TEST(Desktop, WithoutSmokeNothingAnswersScripts) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::Child app({kExe}, env_for(home, root), home.path());
  ASSERT_TRUE(eventually([&] { return testkit::read_text(root / "logs" / "murmel.log").find("Dictate island") != std::string::npos; }, 30))
      << app.err();
  EXPECT_FALSE(fs::exists(root / "smoke-eval.sock"));
  EXPECT_EQ(run_script(root, "main", "document.title"), "no hook");
  app.send(SIGTERM);
  EXPECT_EQ(app.wait(30).exit_code, 0);
}

}  // namespace
