#pragma once
// How the speech engine's OpenMP workers wait at a graph's barriers, for the program and
// for the benches that measure what it does. OpenMP reads these variables when it is
// loaded, before main, so whoever sets them must restart the process.
//
// Workers spin a bounded 3000 rounds (tens of microseconds), then sleep. Measured on
// two pinned cores (bench/whisper_bench.cpp, bench/moonshine_real_bench.cpp): Whisper
// base's decode step took 8.06 ms sleeping at once and 4.84 ms with the bounded spin on
// idle cores, 35.1 against 14.2 ms with one busy loop beside each core, 25.0 against
// 26.1 ms with two; Moonshine tiny and the Parakeet shape did not change. OpenMP's own
// default spins for about 3 ms, which on a machine at load 30 made an 11 s clip take
// 27.7 s instead of 1.2 s.
#include <stdlib.h>

namespace base::openmp_waiting {

inline constexpr const char* kSpinRounds = "3000";

// Sets the waiting unless the caller chose a policy or a spin count; true when it set
// it (the process must then restart for OpenMP to see it).
inline bool choose() {
  if (getenv("OMP_WAIT_POLICY") != nullptr || getenv("GOMP_SPINCOUNT") != nullptr) return false;
  setenv("OMP_WAIT_POLICY", "passive", 1);
  setenv("GOMP_SPINCOUNT", kSpinRounds, 1);
  return true;
}

// Starts this program afresh in place of this process, with the same arguments, so that
// OpenMP reads what `choose` set; returns only when that failed. It runs the program's
// own file, not /proc/self/exe: the kernel names a process after the file it was
// started from, and a restart through /proc/self/exe would be called "exe" in ps, top
// and pgrep. Only a program whose file was deleted meanwhile falls back to that link.
void restart(char** argv);

}  // namespace base::openmp_waiting
