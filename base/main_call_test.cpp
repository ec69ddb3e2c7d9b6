#include "base/main_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace base::main_call {
namespace {

using namespace std::chrono_literals;

// A poster that keeps the task and runs or drops it later on a thread of its own, as
// a loop on another thread would.
struct LaterLoop {
  std::thread runner;
  ~LaterLoop() {
    if (runner.joinable()) runner.join();
  }
};

TEST(CallAndWaitTest, TellsARefusedADroppedAndALateTaskApart) {
  auto refused = call_and_wait<int>([](std::function<void()>) { return false; }, [] { return 1; }, 1h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Miss::NotPosted);

  // The loop destroys the task unrun: the wait ends at once, not after an hour.
  {
    LaterLoop loop;
    auto dropped = call_and_wait<int>(
        [&](std::function<void()> task) { loop.runner = std::thread([t = std::move(task)]() mutable { t = nullptr; }); },
        [] { return 1; }, 1h);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), Miss::Dropped);
  }

  // The task runs after the wait: no value, but it still runs to completion.
  std::atomic<bool> ran = false;
  {
    LaterLoop loop;
    auto late = call_and_wait<int>(
        [&](std::function<void()> task) {
          loop.runner = std::thread([t = std::move(task)] {
            std::this_thread::sleep_for(200ms);
            t();
          });
          return true;
        },
        [&] {
          ran = true;
          return 1;
        },
        10ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), Miss::TimedOut);
  }
  EXPECT_TRUE(ran);
}

TEST(CallAndWaitTest, AnswersTheValueTheJobComputedOnTheLoop) {
  std::thread::id ran_on;
  LaterLoop loop;
  auto v = call_or_nothing<int>([&](std::function<void()> task) { loop.runner = std::thread(std::move(task)); },
                                [&] {
                                  ran_on = std::this_thread::get_id();
                                  return 42;
                                },
                                1h);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(ran_on, loop.runner.get_id());
}

}  // namespace
}  // namespace base::main_call
