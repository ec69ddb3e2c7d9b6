#include <unistd.h>

#include <cstdlib>

#include "app/startup.h"
#include "base/leak_suppressions.h"

// Read by the leak checker of sanitizer builds.
extern "C" const char* __lsan_default_suppressions() { return sanitizers::kLeakSuppressions; }

int main(int, char** argv) {
  // The speech engine's CPU threads come from OpenMP, whose workers spin at every barrier
  // and between graphs (about 3 ms) before they sleep. A graph has a barrier after nearly
  // every node, so on a busy machine a spinning worker holds the core its partner needs:
  // Moonshine tiny on two cores of a machine at load 30 took 27.7 s for an 11 s clip with
  // the default, 2.9 s with the spin bounded to about 0.1 ms (GOMP_SPINCOUNT=10000) and
  // 1.2 s with passive waiting. OpenMP reads the policy when it is loaded, before main,
  // so the program restarts itself once with it; a policy or spin count the user chose is
  // kept, and a failed restart carries on with OpenMP's default.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
    setenv("OMP_WAIT_POLICY", "passive", 1);
    execv("/proc/self/exe", argv);
  }
  murmel::run();
}
