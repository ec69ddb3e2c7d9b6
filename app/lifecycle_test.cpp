#include "app/lifecycle.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/logging.h"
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
  std::optional<std::string> stamp;
  auto listener =
      app::lifecycle::SingleInstanceListener::start(p.sock, [&](std::vector<std::string> args, std::string cwd) {
        got_args = std::move(args);
        got_cwd = std::move(cwd);
        app::lifecycle::write_handoff_ack(p.ack);
        stamp = app::lifecycle::ack_stamp(p.ack);
      });
  ASSERT_TRUE(listener) << listener.error();
  // An old stamp from an earlier run must not count.
  testkit::write_text(p.ack, "1 2\n");
  // A budget a busy machine's listener thread meets too: the answer ends the wait.
  auto outcome = app::lifecycle::handoff_to_running(p.sock, p.ack, "/some/cwd", {"/usr/bin/murmel", "--x"}, 30s);
  ASSERT_TRUE(std::holds_alternative<app::lifecycle::Presented>(outcome));
  EXPECT_LT(std::get<app::lifecycle::Presented>(outcome).ack_ms, 30000u);
  EXPECT_EQ(got_cwd, "/some/cwd");
  EXPECT_EQ(got_args, (std::vector<std::string>{"/usr/bin/murmel", "--x"}));
  EXPECT_TRUE(fs::exists(p.ack));  // left for other senders
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->substr(0, stamp->find(' ')), std::to_string(getpid()));
  EXPECT_EQ(stamp->back(), '\n');
}

// Two senders at once (a launch and a key from the desktop's binding) share the one
// acknowledgement file: each sees it change, whichever acknowledgement comes first.
TEST(Handoff, TwoSendersAtOnceAreBothPresented) {
  Paths p;
  auto listener = app::lifecycle::SingleInstanceListener::start(
      p.sock, [&](auto, auto) { app::lifecycle::write_handoff_ack(p.ack); }, p.ack);
  ASSERT_TRUE(listener) << listener.error();
  for (int round = 0; round < 20; ++round) {
    app::lifecycle::HandoffOutcome a, b;
    std::thread ta([&] { a = app::lifecycle::handoff_to_running(p.sock, p.ack, "/", {"murmel"}, 30s); });
    std::thread tb([&] { b = app::lifecycle::handoff_to_running(p.sock, p.ack, "/", {"murmel", "--toggle"}, 30s); });
    ta.join();
    tb.join();
    EXPECT_TRUE(std::holds_alternative<app::lifecycle::Presented>(a)) << round;
    EXPECT_TRUE(std::holds_alternative<app::lifecycle::Presented>(b)) << round;
  }
  listener->reset();
  EXPECT_FALSE(fs::exists(p.ack)) << "the instance takes its acknowledgement with it";
}

TEST(Handoff, ASilentInstanceIsStaleAfterTheBudget) {
  Paths p;
  auto listener = app::lifecycle::SingleInstanceListener::start(p.sock, [](auto, auto) {});
  ASSERT_TRUE(listener);
  testkit::write_text(p.ack, "unchanged");
  auto outcome = app::lifecycle::handoff_to_running(p.sock, p.ack, "", {"murmel"}, 150ms);
  ASSERT_TRUE(std::holds_alternative<app::lifecycle::Stale>(outcome));
  EXPECT_GE(std::get<app::lifecycle::Stale>(outcome).waited_ms, 150u);
}

// More connections than the listener keeps, one that sends a byte now and then and one
// that sends more than a message may hold: none of them keeps a real message waiting,
// and each is dropped rather than parsed.
TEST(Handoff, AFloodOrASlowClientNeverHoldsUpAMessage) {
  Paths p;
  std::atomic<int> messages{0};
  std::vector<std::string> last_args;
  std::mutex mu;
  auto listener = app::lifecycle::SingleInstanceListener::start(p.sock, [&](std::vector<std::string> args, auto) {
    std::lock_guard lk(mu);
    last_args = std::move(args);
    ++messages;
  });
  ASSERT_TRUE(listener) << listener.error();
  auto connect_one = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, p.sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<int> flood;
  for (int i = 0; i < 400; ++i)
    if (int fd = connect_one(); fd >= 0) flood.push_back(fd);
  EXPECT_EQ(flood.size(), 400u) << "the queue turned connections away";
  const int slow = connect_one();
  ASSERT_GE(slow, 0);
  (void)!::send(slow, "/", 1, MSG_NOSIGNAL);
  // Larger than any message: dropped without a callback, however it ends.
  std::thread big([&] {
    const int fd = connect_one();
    if (fd < 0) return;
    const int blocking = ::fcntl(fd, F_GETFL) & ~O_NONBLOCK;
    ::fcntl(fd, F_SETFL, blocking);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 20; ++i)
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    ::close(fd);
  });
  big.join();

  auto outcome = app::lifecycle::handoff_to_running(p.sock, p.ack, "/cwd", {"murmel", "--toggle"}, 100ms);
  EXPECT_TRUE(std::holds_alternative<app::lifecycle::Stale>(outcome)) << "delivered, never acknowledged here";
  ASSERT_TRUE(testkit::eventually([&] { return messages.load() >= 1; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(last_args, (std::vector<std::string>{"murmel", "--toggle"}));
  }
  (void)!::send(slow, "x", 1, MSG_NOSIGNAL);
  ::close(slow);
  // Connections that end without a message (no arguments) are not launches either.
  for (int fd : flood) ::close(fd);
  usleep(50 * 1000);
  EXPECT_EQ(messages.load(), 1) << "only the whole message was handed on";
}

TEST(Handoff, NoSocketOrALeftoverSocketFileMeansNobodyIsRunning) {
  Paths p;
  EXPECT_TRUE(std::holds_alternative<app::lifecycle::NoRunningInstance>(
      app::lifecycle::handoff_to_running(p.sock, p.ack, "", {"murmel"}, 2s)));

  // A socket file whose owner died: bound, never listened on, not removed.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, p.sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(fs::exists(p.sock));
  EXPECT_TRUE(std::holds_alternative<app::lifecycle::NoRunningInstance>(
      app::lifecycle::handoff_to_running(p.sock, p.ack, "", {"murmel"}, 2s)));
  // The next instance replaces the leftover file and listens there.
  auto listener = app::lifecycle::SingleInstanceListener::start(
      p.sock, [&](auto, auto) { app::lifecycle::write_handoff_ack(p.ack); });
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_TRUE(std::holds_alternative<app::lifecycle::Presented>(
      app::lifecycle::handoff_to_running(p.sock, p.ack, "", {"murmel"}, 2s)));
}

TEST(Handoff, ConnectErrorsOtherThanMissingOrRefusedAreInconclusive) {
  EXPECT_TRUE(std::holds_alternative<app::lifecycle::NoRunningInstance>(app::lifecycle::classify_connect(ENOENT)));
  EXPECT_TRUE(
      std::holds_alternative<app::lifecycle::NoRunningInstance>(app::lifecycle::classify_connect(ECONNREFUSED)));
  auto denied = app::lifecycle::classify_connect(EACCES);
  ASSERT_TRUE(std::holds_alternative<app::lifecycle::Inconclusive>(denied));
  EXPECT_EQ(std::get<app::lifecycle::Inconclusive>(denied).reason, "Permission denied");
  auto too_long = app::lifecycle::handoff_to_running("/" + std::string(200, 'a'), "/nonexistent/ack", "", {}, 1s);
  EXPECT_TRUE(std::holds_alternative<app::lifecycle::Inconclusive>(too_long));
}

TEST(Handoff, TheAcknowledgementIsNeverWrittenThroughALink) {
  Paths p;
  fs::path victim = p.dir / "victim";
  testkit::write_text(victim, "keep");
  fs::create_symlink(victim, p.ack);
  base::logging::ScopedCapture logs;
  app::lifecycle::write_handoff_ack(p.ack);
  EXPECT_EQ(testkit::read_text(victim), "keep");
  EXPECT_TRUE(logs.contains("single instance: could not write ack " + p.ack + ": "));
  EXPECT_EQ(app::lifecycle::ack_stamp(p.ack), std::nullopt);
}

TEST(Handoff, AckStampRefusesTextThatIsNotUtf8) {
  Paths p;
  EXPECT_EQ(app::lifecycle::ack_stamp(p.ack), std::nullopt);
  testkit::write_text(p.ack, "");
  EXPECT_EQ(app::lifecycle::ack_stamp(p.ack), "");
  testkit::write_text(p.ack, "12 \xff\xfe\n");
  EXPECT_EQ(app::lifecycle::ack_stamp(p.ack), std::nullopt);
}

// Another local user reaches the socket (as it could in a shared /tmp): it may neither
// hand a launch to our instance nor answer ours. Acting as another user needs root.
TEST(Handoff, AnotherUsersProcessCanNeitherAskNorAnswer) {
  if (::getuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kNobody = 65534;
  Paths p;
  ASSERT_EQ(::chmod(p.dir.path().c_str(), 0777), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, p.sock.c_str());
  auto wait_child = [](pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  {
    // Our listener, with its socket opened up to everyone.
    std::atomic<int> calls{0};
    base::logging::ScopedCapture logs;
    auto listener = app::lifecycle::SingleInstanceListener::start(p.sock, [&](auto, auto) { ++calls; });
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_EQ(::chmod(p.sock.c_str(), 0666), 0);
    // The child only makes system calls: the listener's thread exists in the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setuid(kNobody) != 0) ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      static const char msg[] = "/home/x\0\0/usr/bin/murmel";
      (void)::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
      ::close(fd);
      ::_exit(0);
    }
    ASSERT_EQ(wait_child(pid), 0);
    EXPECT_TRUE(testkit::eventually([&] { return logs.contains("single instance: refused a handoff from another user"); }));
    EXPECT_EQ(calls.load(), 0);
  }

  // A listener of another user is never sent our arguments, and its silence is not
  // taken for a stale instance of ours.
  ::unlink(p.sock.c_str());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setuid(kNobody) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(3);
    (void)::write(ready[1], "x", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char buf[64];
    ssize_t n = c >= 0 ? ::read(c, buf, sizeof buf) : -1;
    ::_exit(n == 0 ? 0 : 4);  // 0: the caller closed without sending a byte
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto outcome = app::lifecycle::handoff_to_running(p.sock, p.ack, "/home/x", {"/usr/bin/murmel"}, 2s);
  ASSERT_TRUE(std::holds_alternative<app::lifecycle::Inconclusive>(outcome));
  EXPECT_EQ(std::get<app::lifecycle::Inconclusive>(outcome).reason, "the handoff socket belongs to another user");
  EXPECT_EQ(wait_child(pid), 0);
}

TEST(Handoff, PathsStayInTheUsersRuntimeFolderAndNameTheDataFolder) {
  testkit::TempDir runtime, data;
  const auto stem = app::lifecycle::handoff_stem("com.orvant.tamrel-zuzez", data.path());
  EXPECT_TRUE(testing::internal::RE::FullMatch(stem, "com_orvant_tamrel_zuzez_[0-9a-f]{8}")) << stem;
  // The same folder however it is spelled; another folder, another stem.
  EXPECT_EQ(app::lifecycle::handoff_stem("com.orvant.tamrel-zuzez", data / "x" / ".."), stem);
  EXPECT_NE(app::lifecycle::handoff_stem("com.orvant.tamrel-zuzez", data / "other"), stem);
  {
    testkit::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    auto paths = app::lifecycle::handoff_paths("com.orvant.tamrel-zuzez", data.path());
    EXPECT_EQ(paths.socket, (runtime / (stem + "_si.sock")).string());
    EXPECT_EQ(paths.ack, (runtime / (stem + "_si.ack")).string());
  }
  testkit::ScopedEnv none("XDG_RUNTIME_DIR", nullptr);
  auto paths = app::lifecycle::handoff_paths("com.orvant.tamrel-zuzez", data.path());
  const auto in_tmp = fmt::format("/tmp/com_orvant_tamrel_zuzez_{}_{}", getuid(), stem.substr(stem.size() - 8));
  EXPECT_EQ(paths.socket, in_tmp + "_si.sock");
  EXPECT_EQ(paths.ack, in_tmp + "_si.ack");
}

TEST(Handoff, NotificationTextLosesBackslashesAndDoubleQuotes) {
  EXPECT_EQ(app::lifecycle::clean_notification_text(R"(say "hi" \now)"), "say 'hi' now");
  EXPECT_EQ(app::lifecycle::sanitize("com.orvant.tamrel-zuzez"), "com_orvant_tamrel_zuzez");
}

TEST(InstanceLock, OnlyOneHolderPerFile) {
  testkit::TempDir dir;
  auto path = (dir / "sub" / "murmel.instance.lock").string();
  auto first = app::lifecycle::acquire_instance_lock(path);
  ASSERT_TRUE(std::holds_alternative<app::lifecycle::Acquired>(first));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(std::holds_alternative<app::lifecycle::HeldElsewhere>(app::lifecycle::acquire_instance_lock(path)));
  std::get<app::lifecycle::Acquired>(first).file.reset();
  EXPECT_TRUE(std::holds_alternative<app::lifecycle::Acquired>(app::lifecycle::acquire_instance_lock(path)));
  // A folder where the lock file should be cannot be opened for writing.
  auto blocked = app::lifecycle::acquire_instance_lock(dir.path().string());
  ASSERT_TRUE(std::holds_alternative<app::lifecycle::Unavailable>(blocked));
  EXPECT_EQ(std::get<app::lifecycle::Unavailable>(blocked).reason, "Is a directory");
}

}  // namespace
