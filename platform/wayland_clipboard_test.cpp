// The data-control clipboard against a real compositor: headless sway (run as "nobody"
// under root, since sway will not run as root), with a second board of its own connection
// standing in for the application that pastes and for the person who copies.
#include "platform/wayland_clipboard.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "tests/testkit/testkit.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

struct HeadlessSway {
  testkit::TempDir base;
  fs::path run = base / "run";
  std::unique_ptr<testkit::Child> child;
  fs::path socket;

  HeadlessSway() {
    const bool drop = ::getuid() == 0;
    fs::permissions(base.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    testkit::write_text(base / "sway.conf", "output HEADLESS-1 resolution 800x600\n");
    fs::permissions(base / "sway.conf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    std::vector<std::string> argv = {"/usr/bin/sway", "-c", (base / "sway.conf").string()};
    if (drop) {
      EXPECT_EQ(::chown(run.c_str(), 65534, 65534), 0);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    child = std::make_unique<testkit::Child>(argv,
                                             std::map<std::string, std::string>{{"HOME", base.path().string()},
                                                                                {"XDG_RUNTIME_DIR", run.string()},
                                                                                {"WLR_BACKENDS", "headless"},
                                                                                {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                                                {"WLR_RENDERER", "pixman"},
                                                                                {"PATH", "/usr/bin:/bin"}},
                                             base.path());
    testkit::eventually(
        [&] {
          for (const auto& e : fs::directory_iterator(run))
            if (e.path().filename().string().starts_with("wayland-") && e.path().extension() != ".lock") {
              socket = e.path();
              return true;
            }
          return false;
        },
        20);
  }
  ~HeadlessSway() { stop(); }
  void stop() {
    if (!child) return;
    child->send(SIGTERM);
    child->wait(10);
    child.reset();
  }
};

#define SKIP_WITHOUT_SWAY()                                                            \
  for (const char* tool : {"/usr/bin/sway", "/usr/bin/setpriv"})                       \
    if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)"

TEST(DataControlClipboard, APromiseIsReadByAnotherClientAndTheOwnerChangeReachesIt) {
  SKIP_WITHOUT_SWAY();
  HeadlessSway sway;
  ASSERT_FALSE(sway.socket.empty()) << sway.child->err();
  const testkit::ScopedEnv display("WAYLAND_DISPLAY", sway.socket.c_str());
  ASSERT_TRUE(wayland_offers_data_control());

  auto ours = make_data_control_pasteboard();
  ASSERT_TRUE(ours) << ours.error();
  auto theirs = make_data_control_pasteboard();
  ASSERT_TRUE(theirs) << theirs.error();
  auto& board = **ours;
  auto& other = **theirs;

  ASSERT_TRUE(other.write_text("the person's own copy"));
  EXPECT_EQ(board.read_text(), "the person's own copy");

  std::atomic<int> reads = 0, owner_changes = 0;
  const std::string text = "Ask not what your country can do for you — «ünïcode» ✓\nsecond line";
  const auto count = board.publish_lazy(text, [&] { ++reads; }, [&] { ++owner_changes; });
  ASSERT_GT(count, 0);
  EXPECT_EQ(board.change_count(), count) << "nothing else changed the clipboard";
  EXPECT_EQ(board.read_text(), text) << "our own promise is answered without a transfer";
  EXPECT_EQ(reads, 0);

  EXPECT_EQ(other.read_text(), text);
  EXPECT_EQ(other.read_text(), text);
  EXPECT_EQ(reads, 2) << "every read of the text is a receipt";
  EXPECT_EQ(owner_changes, 0);

  // The person copies something else: the promise hears it and the count moves on.
  ASSERT_TRUE(other.write_text("copied meanwhile"));
  EXPECT_TRUE(testkit::eventually([&] { return owner_changes == 1; }, 5));
  EXPECT_GT(board.change_count(), count);
  EXPECT_EQ(board.read_text(), "copied meanwhile");

  // Restoring and clearing, as the paste does once its text was read.
  ASSERT_TRUE(board.write_text("the person's own copy"));
  EXPECT_EQ(other.read_text(), "the person's own copy");
  EXPECT_EQ(reads, 2) << "a plain copy is no promise";
  ASSERT_TRUE(board.clear());
  EXPECT_EQ(other.read_text(), std::nullopt);
  EXPECT_EQ(board.read_text(), std::nullopt);
}

TEST(DataControlClipboard, NoCompositorOrOneThatGoesAwayIsAnErrorNotAHang) {
  {
    const testkit::ScopedEnv display("WAYLAND_DISPLAY", "/nonexistent/wayland-socket");
    EXPECT_FALSE(wayland_offers_data_control());
    auto board = make_data_control_pasteboard();
    ASSERT_FALSE(board);
    EXPECT_NE(board.error().find("cannot be reached"), std::string::npos) << board.error();
  }
  SKIP_WITHOUT_SWAY();
  HeadlessSway sway;
  ASSERT_FALSE(sway.socket.empty()) << sway.child->err();
  const testkit::ScopedEnv display("WAYLAND_DISPLAY", sway.socket.c_str());
  auto made = make_data_control_pasteboard();
  ASSERT_TRUE(made) << made.error();
  auto& board = **made;
  std::atomic<int> changes = 0;
  ASSERT_GT(board.publish_lazy("a take", {}, [&] { ++changes; }), 0);

  sway.stop();
  EXPECT_EQ(board.read_text(), std::nullopt);
  const auto wrote = board.write_text("after the compositor left");
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().find("compositor"), std::string::npos) << wrote.error();
  EXPECT_EQ(board.publish_lazy("another take", {}, {}), 0);
}

}  // namespace
}  // namespace platform
