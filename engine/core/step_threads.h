#pragma once
// Threads for each computation of a graph that a decoder computes once per token. A small
// step has little arithmetic per node, and every node ends at a barrier: on an idle
// machine a step on two threads takes about two thirds of its time on one; on a busy one
// the system deschedules a worker at some barrier, every node after it waits, and the
// same step takes several times as long. Neither count is right everywhere, so the steps
// choose: each candidate count is timed, the fastest runs, and now and then another is
// timed again, less often while it keeps losing. A step on several threads during which
// the system preempted one of the process's threads loses outright: on a busy machine a
// lucky step must not draw the decoder back to the count that the next unlucky one makes
// several times slower.
//
// The counts it chooses between must give the graph the same floats (see
// same_floats_on_any_threads): the text may not depend on the machine's load.
#include <array>
#include <cstddef>
#include <cstdint>

struct ggml_cgraph;

namespace transcribe::step_threads {

// Steps between two timings of a count that lost, at first and at most.
inline constexpr int kFirstProbeInterval = 4;
inline constexpr int kMaxProbeInterval = 64;
// The time of a count whose latest timing lost outright.
inline constexpr int64_t kLost = INT64_MAX / 4;

struct StepThreads {
  std::array<int, 3> counts{1, 1, 1};  // the candidates, ascending
  int n_counts = 1;
  // Each candidate's time, µs: -1 before its first timing, kLost after a preempted one.
  std::array<int64_t, 3> us{-1, -1, -1};
  int current = 0;      // the candidate the coming step runs on
  int best = 0;         // the candidate chosen outside timings
  int since_probe = 0;  // steps on `best` since the last timing of another
  int interval = kFirstProbeInterval;
  int next_probe = 0;  // the candidate the latest timing of another took
  bool warm = false;   // a pass's first step (first touches of its buffers) is not timed
};

// Candidates one, two and `n` threads (those of them up to n); `n` alone when `split` is
// false (the graph's floats depend on its thread count, or it is large enough for all).
StepThreads start(int n, bool split);

// Readies `s` for a decoder pass with these candidates: what it learnt in earlier passes
// stays when they are the same ones, and it starts afresh otherwise.
void begin_pass(StepThreads& s, int n, bool split);

// The thread count of the coming step.
inline int threads(const StepThreads& s) { return s.counts[static_cast<size_t>(s.current)]; }

// Records the step just computed on threads(s) in `us` microseconds, `preempted` when the
// system preempted one of the process's threads meanwhile, and picks the next step's
// count.
void record(StepThreads& s, int64_t us, bool preempted);

// The process's involuntary context switches so far (every thread's): a step that moved
// it was preempted.
int64_t preemptions();

// Whether every node of `graph` computes the same floats on any number of threads. ggml's
// CPU flash attention splits the keys of a lone query row over the threads from 512 keys
// and adds up the parts in an order that follows their count; the other operations of a
// decoder step give each thread whole rows or elements of their own.
bool same_floats_on_any_threads(const ggml_cgraph* graph);

}  // namespace transcribe::step_threads
