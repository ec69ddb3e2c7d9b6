#include "app/lifecycle.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/logging.h"
#include "tests/testkit/testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Paths {
  testkit::TempDir dir;
  std::string sock = (dir / "x_si.sock").string();
  std::string ack = (dir / "x_si.ack").string();
};

TEST(Handoff, ARunningInstanceThatAcknowledgesIsPresented) {
  Paths p;
  std::vector<std::string> got_args;
  std::string got_cwd;
  auto listener = lifecycle::SingleInstanceListener::start(p.sock, [&](std::vector<std::string> args, std::string cwd) {
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    lifecycle::write_handoff_ack(p.ack);
  });
  ASSERT_TRUE(listener) << listener.error();
  // An old stamp from an earlier run must not count.
  testkit::write_text(p.ack, "1 2\n");
  auto outcome = lifecycle::handoff_to_running(p.sock, p.ack, "/some/cwd", {"/usr/bin/murmel", "--x"}, 2s);
  ASSERT_TRUE(std::holds_alternative<lifecycle::Presented>(outcome));
  EXPECT_LT(std::get<lifecycle::Presented>(outcome).ack_ms, 2000u);
  EXPECT_EQ(got_cwd, "/some/cwd");
  EXPECT_EQ(got_args, (std::vector<std::string>{"/usr/bin/murmel", "--x"}));
  auto stamp = lifecycle::ack_stamp(p.ack);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->substr(0, stamp->find(' ')), std::to_string(getpid()));
  EXPECT_EQ(stamp->back(), '\n');
}

TEST(Handoff, ASilentInstanceIsStaleAfterTheBudget) {
  Paths p;
  auto listener = lifecycle::SingleInstanceListener::start(p.sock, [](auto, auto) {});
  ASSERT_TRUE(listener);
  testkit::write_text(p.ack, "unchanged");
  auto outcome = lifecycle::handoff_to_running(p.sock, p.ack, "", {"murmel"}, 150ms);
  ASSERT_TRUE(std::holds_alternative<lifecycle::Stale>(outcome));
  EXPECT_GE(std::get<lifecycle::Stale>(outcome).waited_ms, 150u);
}

TEST(Handoff, NoSocketOrALeftoverSocketFileMeansNobodyIsRunning) {
  Paths p;
  EXPECT_TRUE(std::holds_alternative<lifecycle::NoRunningInstance>(
      lifecycle::handoff_to_running(p.sock, p.ack, "", {"murmel"}, 2s)));

  // A socket file whose owner died: bound, never listened on, not removed.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, p.sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(fs::exists(p.sock));
  EXPECT_TRUE(std::holds_alternative<lifecycle::NoRunningInstance>(
      lifecycle::handoff_to_running(p.sock, p.ack, "", {"murmel"}, 2s)));
  // The next instance replaces the leftover file and listens there.
  auto listener = lifecycle::SingleInstanceListener::start(p.sock, [&](auto, auto) { lifecycle::write_handoff_ack(p.ack); });
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_TRUE(std::holds_alternative<lifecycle::Presented>(
      lifecycle::handoff_to_running(p.sock, p.ack, "", {"murmel"}, 2s)));
}

TEST(Handoff, ConnectErrorsOtherThanMissingOrRefusedAreInconclusive) {
  EXPECT_TRUE(std::holds_alternative<lifecycle::NoRunningInstance>(lifecycle::classify_connect(ENOENT)));
  EXPECT_TRUE(std::holds_alternative<lifecycle::NoRunningInstance>(lifecycle::classify_connect(ECONNREFUSED)));
  auto denied = lifecycle::classify_connect(EACCES);
  ASSERT_TRUE(std::holds_alternative<lifecycle::Inconclusive>(denied));
  EXPECT_EQ(std::get<lifecycle::Inconclusive>(denied).reason, "Permission denied");
  auto too_long = lifecycle::handoff_to_running("/" + std::string(200, 'a'), "/nonexistent/ack", "", {}, 1s);
  EXPECT_TRUE(std::holds_alternative<lifecycle::Inconclusive>(too_long));
}

TEST(Handoff, TheAcknowledgementIsNeverWrittenThroughALink) {
  Paths p;
  fs::path victim = p.dir / "victim";
  testkit::write_text(victim, "keep");
  fs::create_symlink(victim, p.ack);
  logging::ScopedCapture logs;
  lifecycle::write_handoff_ack(p.ack);
  EXPECT_EQ(testkit::read_text(victim), "keep");
  EXPECT_TRUE(logs.contains("single instance: could not write ack " + p.ack + ": "));
  EXPECT_EQ(lifecycle::ack_stamp(p.ack), std::nullopt);
}

TEST(Handoff, AckStampRefusesTextThatIsNotUtf8) {
  Paths p;
  EXPECT_EQ(lifecycle::ack_stamp(p.ack), std::nullopt);
  testkit::write_text(p.ack, "");
  EXPECT_EQ(lifecycle::ack_stamp(p.ack), "");
  testkit::write_text(p.ack, "12 \xff\xfe\n");
  EXPECT_EQ(lifecycle::ack_stamp(p.ack), std::nullopt);
}

TEST(Handoff, PathsStayInTheUsersRuntimeFolder) {
  testkit::TempDir runtime;
  {
    testkit::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    auto paths = lifecycle::handoff_paths("com.orvant.tamrel-zuzez");
    EXPECT_EQ(paths.socket, (runtime / "com_orvant_tamrel_zuzez_si.sock").string());
    EXPECT_EQ(paths.ack, (runtime / "com_orvant_tamrel_zuzez_si.ack").string());
  }
  testkit::ScopedEnv none("XDG_RUNTIME_DIR", nullptr);
  auto paths = lifecycle::handoff_paths("com.orvant.tamrel-zuzez");
  EXPECT_EQ(paths.socket, "/tmp/com_orvant_tamrel_zuzez_" + std::to_string(getuid()) + "_si.sock");
}

TEST(Handoff, NotificationTextLosesBackslashesAndDoubleQuotes) {
  EXPECT_EQ(lifecycle::clean_notification_text(R"(say "hi" \now)"), "say 'hi' now");
  EXPECT_EQ(lifecycle::sanitize("com.orvant.tamrel-zuzez"), "com_orvant_tamrel_zuzez");
}

TEST(InstanceLock, OnlyOneHolderPerFile) {
  testkit::TempDir dir;
  auto path = (dir / "sub" / "murmel.instance.lock").string();
  auto first = lifecycle::acquire_instance_lock(path);
  ASSERT_TRUE(std::holds_alternative<lifecycle::Acquired>(first));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(std::holds_alternative<lifecycle::HeldElsewhere>(lifecycle::acquire_instance_lock(path)));
  std::get<lifecycle::Acquired>(first).file.reset();
  EXPECT_TRUE(std::holds_alternative<lifecycle::Acquired>(lifecycle::acquire_instance_lock(path)));
  // A folder where the lock file should be cannot be opened for writing.
  auto blocked = lifecycle::acquire_instance_lock(dir.path().string());
  ASSERT_TRUE(std::holds_alternative<lifecycle::Unavailable>(blocked));
  EXPECT_EQ(std::get<lifecycle::Unavailable>(blocked).reason, "Is a directory");
}

}  // namespace
