#include "base/run_program.h"

#include <gtest/gtest.h>

namespace base::run_program {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, BoundedRunsAreStoppedAtTheirLimits) {
  const Bounds generous{30s, 1 << 20};
  auto ok = captured({"/bin/sh", "-c", "echo hello; exit 3"}, Stream::Output, generous);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->text, "hello\n");
  EXPECT_EQ(ok->code, 3);

  // Still running at the deadline, with its output open or closed: killed, an error.
  for (const char* script : {"exec sleep 30", "exec >/dev/null; exec sleep 30"}) {
    auto slow = captured({"/bin/sh", "-c", script}, Stream::Output, {200ms, 1 << 20});
    ASSERT_FALSE(slow) << script;
    EXPECT_EQ(slow.error(), "/bin/sh ran longer than 200 ms") << script;
  }

  auto chatty = captured({"/usr/bin/yes"}, Stream::Output, {30s, 10000});
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error(), "/usr/bin/yes wrote more than 10000 bytes");

  auto missing = captured({"/nonexistent/program"}, Stream::Output, generous);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace base::run_program
