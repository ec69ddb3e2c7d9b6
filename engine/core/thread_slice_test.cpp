#include "engine/core/thread_slice.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace transcribe::thread_slice {
namespace {

// Runs `fn` on a thread of its own, which starts with the system's default slice.
template <typename Fn>
void on_fresh_thread(Fn fn) {
  std::thread t([&] {
    reset();
    fn();
  });
  t.join();
}

bool set_policy(int policy, uint64_t runtime_ns) {
  SchedAttr a;
  a.policy = static_cast<uint32_t>(policy);
  a.runtime = runtime_ns;
  return syscall(SYS_sched_setattr, 0, &a, 0) == 0;
}

// Kernels before 6.12 take the request and keep no slice of a thread's own.
bool kernel_keeps_slices() {
  bool keeps = false;
  on_fresh_thread([&] { keeps = set_policy(SCHED_OTHER, 300'000) && current_ns() == 300'000; });
  return keeps;
}

TEST(ThreadSlice, AThreadAndTheWorkersItStartsAfterwardsAskForTheShortSlice) {
  if (!kernel_keeps_slices()) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  on_fresh_thread([] {
    const int64_t before = current_ns();
    ASSERT_GT(before, static_cast<int64_t>(kSliceNs));
    EXPECT_EQ(request(), Outcome::set);
    EXPECT_EQ(current_ns(), static_cast<int64_t>(kSliceNs));
    EXPECT_EQ(request(), Outcome::kept);
    int64_t worker = -1;
    std::thread([&] { worker = current_ns(); }).join();
    EXPECT_EQ(worker, static_cast<int64_t>(kSliceNs)) << "a worker started afterwards has its slice";
    ASSERT_TRUE(reset());
    EXPECT_EQ(current_ns(), before);
  });
}

TEST(ThreadSlice, LeavesAShorterSliceAndOtherPoliciesAsTheyAre) {
  if (!kernel_keeps_slices()) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  on_fresh_thread([] {
    ASSERT_TRUE(set_policy(SCHED_OTHER, 200'000));
    EXPECT_EQ(request(), Outcome::kept);
    EXPECT_EQ(current_ns(), 200'000);
  });
  on_fresh_thread([] {
    ASSERT_TRUE(set_policy(SCHED_BATCH, 0));
    const int64_t before = current_ns();
    EXPECT_EQ(request(), Outcome::other_policy);
    EXPECT_EQ(current_ns(), before);
  });
}

}  // namespace
}  // namespace transcribe::thread_slice
