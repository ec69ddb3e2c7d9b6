#pragma once
// The family's one-shot run: features, encoder graph, host decoding, result store.
#include "transcribe.h"

namespace transcribe::parakeet {

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);

}  // namespace transcribe::parakeet
