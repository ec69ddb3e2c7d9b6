#include "app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/logging.h"
#include "base/threads.h"

namespace app::runtime {
namespace {

TEST(RuntimeTest, TasksAndBlockingJobsRunOnTheirNamedPools) {
  Runtime rt({2, 2});
  std::promise<std::string> task, job;
  rt.spawn([&] { task.set_value(base::current_thread_name()); });
  rt.spawn_blocking([&] { job.set_value(base::current_thread_name()); });
  EXPECT_EQ(task.get_future().get(), "tv-runtime");
  EXPECT_EQ(job.get_future().get(), "tv-blocking");
}

// Each pool has one worker here, so the job after the one that throws runs only if that
// worker caught the exception and went on serving.
TEST(RuntimeTest, AJobThatThrowsIsLoggedAndItsWorkerServesTheNextJob) {
  using namespace std::chrono_literals;
  base::logging::ScopedCapture capture;
  Runtime rt({1, 1});
  for (const bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking pool" : "task pool");
    auto spawn = [&](std::function<void()> job) {
      blocking ? rt.spawn_blocking(std::move(job)) : rt.spawn(std::move(job));
    };
    std::promise<std::thread::id> threw_on, next_on;
    spawn([&] {
      threw_on.set_value(std::this_thread::get_id());
      throw std::runtime_error(blocking ? "bang" : "boom");
    });
    spawn([&] { next_on.set_value(std::this_thread::get_id()); });
    auto next = next_on.get_future();
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the worker stopped serving";
    EXPECT_EQ(next.get(), threw_on.get_future().get());
    EXPECT_TRUE(capture.contains(blocking ? "runtime job failed: bang" : "runtime job failed: boom"));
  }
}

// A spawner kept by a job that outlives its runtime hands work on while the runtime
// lives and drops it, without touching the freed pools, once it is gone.
TEST(RuntimeTest, ASpawnerHandsWorkOnWhileItsRuntimeLivesAndDropsItAfter) {
  Spawner spawner;
  {
    Runtime rt({1, 1});
    spawner = rt.spawner();
    std::promise<std::string> task, job;
    spawner.spawn([&] { task.set_value(base::current_thread_name()); });
    spawner.spawn_blocking([&] { job.set_value(base::current_thread_name()); });
    EXPECT_EQ(task.get_future().get(), "tv-runtime");
    EXPECT_EQ(job.get_future().get(), "tv-blocking");
  }
  auto ran = std::make_shared<std::atomic<int>>(0);
  spawner.spawn([ran] { ++*ran; });
  spawner.spawn_blocking([ran] { ++*ran; });
  EXPECT_EQ(ran->load(), 0);
}

TEST(RuntimeTest, ShutdownDropsQueuedWorkAndDoesNotWaitLongForAStuckJob) {
  using namespace std::chrono_literals;
  auto stuck = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  Runtime rt({1, 1});
  rt.spawn_blocking([stuck, started] {
    started->set_value();
    stuck->get_future().wait();  // a job that never finishes by itself
  });
  started->get_future().wait();
  rt.spawn_blocking([queued_ran] { *queued_ran = true; });  // waits behind it
  const auto begin = std::chrono::steady_clock::now();
  rt.shutdown(50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  rt.spawn([queued_ran] { *queued_ran = true; });  // too late: dropped
  stuck->set_value();                              // the abandoned worker can now end
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(queued_ran->load());
}

}  // namespace
}  // namespace app::runtime
