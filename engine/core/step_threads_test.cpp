#include "engine/core/step_threads.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"

namespace {

namespace st = transcribe::step_threads;

// The thread counts of `steps` steps, each taking `us(threads, step)` and preempted where
// `preempted(threads, step)` says.
std::vector<int> run_steps(st::StepThreads& s, int steps, const std::function<int64_t(int, int)>& us,
                           const std::function<bool(int, int)>& preempted) {
  std::vector<int> seen;
  for (int i = 0; i < steps; ++i) {
    const int t = st::threads(s);
    seen.push_back(t);
    st::record(s, us(t, i), preempted(t, i));
  }
  return seen;
}

std::string pattern(const std::vector<int>& counts) {
  std::string p;
  for (int c : counts) p += std::to_string(c);
  return p;
}

int64_t two_wins(int threads, int) { return threads == 1 ? 2000 : 1200; }
int64_t one_wins(int threads, int) { return threads == 1 ? 2000 : 2600; }
bool never(int, int) { return false; }

TEST(StepThreads, OneCandidateStaysWhereItIs) {
  for (auto [n, split, want] : {std::tuple{1, true, 1}, {4, false, 4}, {0, true, 1}, {-3, false, 1}}) {
    st::StepThreads s = st::start(n, split);
    const std::vector<int> seen = run_steps(s, 40, two_wins, never);
    EXPECT_EQ(seen, std::vector<int>(40, want)) << n << " " << split;
  }
}

TEST(StepThreads, AnIdleMachineSettlesOnTheFasterCount) {
  // The first step is not timed; one thread is timed for the first interval, then two.
  st::StepThreads s = st::start(2, true);
  EXPECT_EQ(pattern(run_steps(s, 16, two_wins, never)), "1111122222122222");
  st::StepThreads t = st::start(2, true);
  // Two threads lose: one stays, and two are timed again after ever longer runs.
  const std::vector<int> seen = run_steps(t, 200, one_wins, never);
  EXPECT_EQ(pattern({seen.begin(), seen.begin() + 20}), "11111211111111211111");
  int probes = 0;
  for (int c : seen) probes += c == 2;
  EXPECT_GE(probes, 3);
  EXPECT_LE(probes, 6);
}

TEST(StepThreads, ChoosesAmongOneTwoAndAll) {
  st::StepThreads s = st::start(8, true);
  ASSERT_EQ(s.n_counts, 3);
  auto two_best = [](int threads, int) -> int64_t { return threads == 1 ? 2000 : threads == 2 ? 1100 : 1500; };
  const std::vector<int> seen = run_steps(s, 60, two_best, never);
  // Every candidate is timed before any is chosen; two runs most steps after.
  EXPECT_EQ(pattern({seen.begin(), seen.begin() + 15}), "111112222282222");
  int two = 0;
  for (int c : seen) two += c == 2;
  EXPECT_GE(two, 45);
}

TEST(StepThreads, APreemptedStepOnSeveralThreadsLosesAtOnce) {
  st::StepThreads s = st::start(2, true);
  run_steps(s, 12, two_wins, never);
  ASSERT_EQ(st::threads(s), 2);
  // From step 0 on, the machine is busy: one-thread steps are preempted one in three,
  // and every two-thread step is, and takes far longer.
  auto busy_us = [](int threads, int) -> int64_t { return threads == 1 ? 3500 : 36000; };
  auto busy = [](int threads, int step) { return threads > 1 || step % 3 == 0; };
  const std::vector<int> seen = run_steps(s, 300, busy_us, busy);
  EXPECT_EQ(seen[1], 1);
  int two = 0;
  for (int c : seen) two += c == 2;
  EXPECT_EQ(two, 1) << pattern(seen);  // the step that found the load
  // Quiet again: two threads come back after a run of unpreempted steps.
  const std::vector<int> after = run_steps(s, 200, two_wins, never);
  EXPECT_EQ(after.back(), 2);
}

TEST(StepThreads, APassKeepsWhatEarlierPassesLearnt) {
  st::StepThreads s = st::start(2, true);
  run_steps(s, 12, two_wins, never);
  st::begin_pass(s, 2, true);
  EXPECT_EQ(st::threads(s), 2);
  EXPECT_FALSE(s.warm);
  st::begin_pass(s, 1, true);  // other candidates: starts afresh
  EXPECT_EQ(s.n_counts, 1);
  EXPECT_EQ(st::threads(s), 1);
  st::begin_pass(s, 8, true);
  EXPECT_EQ(s.n_counts, 3);
  EXPECT_EQ(st::threads(s), 1);
}

TEST(StepThreads, FlashAttentionOfALoneRowOverManyKeysDependsOnThreads) {
  struct Case {
    int64_t q_rows, keys;
    bool same;
  };
  for (const Case c : {Case{1, 511, true}, Case{1, 512, false}, Case{1, 1500, false}, Case{2, 512, true}}) {
    ggml_init_params ip{size_t{1} << 20, nullptr, true};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(ip), ggml_free);
    ggml_tensor* q = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 36, c.q_rows, 8, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 36, c.keys, 8, 1);
    ggml_tensor* v = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 36, c.keys, 8, 1);
    ggml_tensor* a = ggml_flash_attn_ext(ctx.get(), q, k, v, nullptr, 1.0f / 6.0f, 0.0f, 0.0f);
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, ggml_scale(ctx.get(), a, 2.0f));
    EXPECT_EQ(st::same_floats_on_any_threads(g), c.same) << c.q_rows << " x " << c.keys;
  }
  EXPECT_TRUE(st::same_floats_on_any_threads(nullptr));
}

TEST(StepThreads, PreemptionsCountUp) {
  const int64_t before = st::preemptions();
  EXPECT_GE(before, 0);
  EXPECT_GE(st::preemptions(), before);
}

}  // namespace
