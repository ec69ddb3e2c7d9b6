// The call-signal snapshot mode.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/logging.h"
#include "support/cli.h"

namespace cli {

int run_probe_calls(bool raw_titles, const Io&) {
  install_logger();
  (void)raw_titles;
  // This build has no call-signal snapshot to take.
  logging::error(kTarget, "call_signals probe_calls_failed error={}",
                 nlohmann::json("call-signal detection is not available in this build").dump());
  return kExitFailed;
}

}  // namespace cli
