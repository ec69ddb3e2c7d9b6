#include "platform/window_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"

namespace platform {
namespace {

// SIGTERM while the main thread sits in a read that never returns (a named pipe nobody
// writes): the process still ends, and by its own watchdog, not by the signal.
TEST(QuitWatchdog, SigtermDuringABlockedReadEndsTheProcess) {
  testkit::TempDir dir;
  const auto pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto child = testkit::run_forked(
      [&] {
        HeadlessShell shell;
        route_quit_signals(shell);
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ::kill(::getpid(), SIGTERM);
        }).detach();
        const int fd = ::open(pipe.c_str(), O_RDONLY);  // waits for a writer that never comes
        char byte;
        (void)!::read(fd, &byte, 1);
        ::_exit(7);  // never reached
      },
      60);
  ASSERT_FALSE(child.timed_out) << child.err;
  EXPECT_EQ(child.signal, 0);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_NE(child.err.find("quit: the main thread did not begin the exit within 5000 ms — ending the process now"),
            std::string::npos)
      << child.err;
}

// An exit that began but hangs (a teardown step stuck on the main thread) is ended at
// the second deadline.
TEST(QuitWatchdog, AnExitThatHangsIsEndedAtItsDeadline) {
  auto child = testkit::run_forked(
      [] {
        arm_quit_watchdog({std::chrono::milliseconds(100), std::chrono::milliseconds(300)});
        note_exit_begun();
        for (;;) ::pause();
      },
      60);
  ASSERT_FALSE(child.timed_out) << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_NE(child.err.find("quit: the exit did not end within 300 ms — ending the process now"), std::string::npos)
      << child.err;
}

}  // namespace
}  // namespace platform
