// Several utterances in one call, one run after another: every utterance gets its own
// result set in input order, and a bad input costs only its own slot.
#include "engine/core/batch.h"
#include "engine/families/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  const QwenAsrModel* m = model_of(session);
  if (m == nullptr || samples == nullptr || lengths == nullptr || n < 1 || m->backend_plan.backends.empty() ||
      !m->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<QwenAsrSession*>(session);
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || lengths[i] < 1) {
      s.batch_results.push_back(status_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    s.clear_result();
    s.truncated = false;
    const transcribe_status st = run(&s, samples[i], lengths[i], p);
    s.batch_results.push_back(st == TRANSCRIBE_OK ? s.capture_result(st) : status_result(st));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
