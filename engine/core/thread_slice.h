#pragma once
// The scheduler's slice for the threads that compute the engine's graphs. A graph on
// several threads ends every node at a barrier, so a worker that the system keeps off
// its core holds the others. On a machine whose cores are busy with other work, the
// kernel gives a woken thread its core at once only when its slice is shorter than that
// of the task running there; with the default slice (a few ms) a worker woken at a
// barrier waits out the other task's slice at almost every node. A short slice is a
// request for latency, not for time: the scheduler's weights, and so each task's share
// of the core, stay as they are.
//
// The kernel keeps the slice across thread creation, so the OpenMP workers a thread
// starts after it asked have it too. Kernels before 6.12 accept the request and ignore
// it.
#include <cstdint>

namespace transcribe::thread_slice {

inline constexpr uint64_t kSliceNs = 500'000;

// The kernel's record for sched_getattr and sched_setattr (sched_setattr(2)), which the C
// library here does not declare.
struct SchedAttr {
  uint32_t size = sizeof(SchedAttr);
  uint32_t policy = 0;
  uint64_t flags = 0;
  int32_t nice = 0;
  uint32_t priority = 0;
  uint64_t runtime = 0;  // the slice a fair-policy thread asks for, ns; 0 for the default
  uint64_t deadline = 0;
  uint64_t period = 0;
  uint32_t util_min = 0;
  uint32_t util_max = 0;
};
inline constexpr uint64_t kResetOnFork = 0x01;

enum class Outcome {
  set,           // the thread now asks for kSliceNs
  kept,          // it already asked for as short a slice, or it was asked before
  other_policy,  // a batch, idle or real-time thread: its policy says what it wants
  failed,        // the system refused or has no such call (the thread is unchanged)
};

// Asks for kSliceNs on the calling thread, once per thread: later calls return `kept`
// without a system call.
Outcome request();

// The calling thread's slice in ns, or -1 when the system does not tell.
int64_t current_ns();

// Gives the calling thread the system's default slice back. Plain system calls, so a
// forked child may make it.
bool reset();

}  // namespace transcribe::thread_slice
