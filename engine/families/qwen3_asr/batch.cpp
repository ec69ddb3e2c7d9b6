// Several utterances in one call, one run after another: every utterance gets its own
// result set in input order, and a bad input costs only its own slot.
#include "engine/core/audio_lm.h"
#include "engine/families/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  const QwenAsrModel* m = model_of(session);
  if (m == nullptr || samples == nullptr || lengths == nullptr || n < 1 || m->backend_plan.backends.empty() ||
      !m->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return audio_lm::run_each(*session, &run, samples, lengths, n, p, false);
}

}  // namespace transcribe::qwen3_asr
