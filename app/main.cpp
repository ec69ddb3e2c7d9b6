#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli/remote_key_send.h"
#include "app/startup.h"
#include "audio/silero.h"
#include "base/leak_suppressions.h"
#include "base/openmp_waiting.h"

// Read by the leak checker of sanitizer builds.
extern "C" const char* __lsan_default_suppressions() {
  return base::sanitizers::kLeakSuppressions;
}

int main(int argc, char** argv) {
  // A key passed on by the desktop's own binding is handed over before anything else
  // starts: a key press waits for this process.
  if (auto code = app::remote_keys::send_from_args(std::vector<std::string>(argv, argv + argc))) return *code;
  // The speech engine's CPU threads come from OpenMP: bounded spinning, then sleep
  // (base/openmp_waiting.h). A policy or spin count the user chose is kept, and a failed
  // restart carries on with OpenMP's default.
  if (base::openmp_waiting::choose()) base::openmp_waiting::restart(argv);
  // The voice detector's runtime reads this when it starts: set while no other thread
  // runs.
  audio::vad::keep_runtime_reporter_off();
  app::run();
}
