// Several utterances in one call, one run after another: every utterance gets its own
// result set in input order, and a bad input costs only its own slot.
#include "engine/core/audio_lm.h"
#include "engine/families/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  if (audio_lm::batch_model<QwenAsrModel>(session, arch, samples, lengths, n) == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return audio_lm::run_each(*session, &run, samples, lengths, n, p, false);
}

}  // namespace transcribe::qwen3_asr
