// The data-control clipboard against a real compositor, headless sway, with a second
// board of its own connection
// standing in for the application that pastes and for the person who copies.
#include "platform/wayland_clipboard.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "tests/testkit/headless_sway.h"
#include "tests/testkit/testkit.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

struct HeadlessSway {
  testkit::TempDir base;
  testkit::HeadlessSway desk{base.path()};
  const fs::path& socket = desk.socket;
  void stop() { desk.stop(); }
  std::string err() const { return desk.child ? desk.child->err() : std::string(); }
};

#define SKIP_WITHOUT_SWAY()                                                            \
  for (const char* tool : {"/usr/bin/sway", "/usr/bin/setpriv"})                       \
    if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)"

TEST(DataControlClipboard, APromiseIsReadByAnotherClientAndTheOwnerChangeReachesIt) {
  SKIP_WITHOUT_SWAY();
  HeadlessSway sway;
  ASSERT_FALSE(sway.socket.empty()) << sway.err();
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
  ASSERT_FALSE(sway.socket.empty()) << sway.err();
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
