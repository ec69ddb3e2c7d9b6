#include "engine/core/thread_slice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace transcribe::thread_slice {
namespace {

bool get(SchedAttr& a) {
  a = SchedAttr{};
  return syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) == 0;
}

// Changes the slice alone: the policy, nice value and reset-on-fork read back are passed
// as they were, and without their flag the clamps are left as they are.
bool set_runtime(SchedAttr a, uint64_t ns) {
  a.size = sizeof a;
  a.flags &= kResetOnFork;
  a.runtime = ns;
  return syscall(SYS_sched_setattr, 0, &a, 0) == 0;
}

}  // namespace

Outcome request() {
  thread_local bool asked = false;
  if (asked) return Outcome::kept;
  asked = true;
  SchedAttr a;
  if (!get(a)) return Outcome::failed;
  if (a.policy != SCHED_OTHER) return Outcome::other_policy;
  if (a.runtime != 0 && a.runtime <= kSliceNs) return Outcome::kept;
  return set_runtime(a, kSliceNs) ? Outcome::set : Outcome::failed;
}

int64_t current_ns() {
  SchedAttr a;
  if (!get(a)) return -1;
  return static_cast<int64_t>(a.runtime);
}

bool reset() {
  SchedAttr a;
  if (!get(a) || a.policy != SCHED_OTHER) return false;
  return set_runtime(a, 0);
}

}  // namespace transcribe::thread_slice
