#include "app/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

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

TEST(RuntimeTest, AJobThatThrowsLeavesTheWorkerServing) {
  Runtime rt({1, 1});
  rt.spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  rt.spawn([&] { after.set_value(); });
  after.get_future().get();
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
