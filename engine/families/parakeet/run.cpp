#include "engine/families/parakeet/run.h"

#include "engine/core/log.h"

namespace transcribe::parakeet {

transcribe_status run(transcribe_session*, const float*, int, const transcribe_run_params*) {
  log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run: not built yet");
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

}  // namespace transcribe::parakeet
