#include "engine/core/ctc_run.h"

#include <string>

#include "engine/core/backends.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"

namespace transcribe::ctc {

namespace {

transcribe_status out_of_memory(const char* family, const char* what) {
  log_msg(TRANSCRIBE_LOG_ERROR,
          "%s run: %s — out of memory. Split long audio into shorter segments (see "
          "transcribe_capabilities.max_audio_ms).",
          family, what);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace

transcribe_status build_and_allocate(GraphSession& s, const BackendPlan& plan, size_t ctx_bytes, const char* family,
                                     const std::function<ggml_cgraph*(ggml_context*)>& build) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = ggml_init({ctx_bytes, nullptr, true});
  if (s.compute_ctx == nullptr) return out_of_memory(family, "compute context allocation failed");
  ggml_cgraph* graph = build(s.compute_ctx);
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (lazy_sched(s.sched, &plan, 8192) == nullptr) return out_of_memory(family, "scheduler allocation failed");
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) return out_of_memory(family, "encoder graph allocation failed");
  return TRANSCRIBE_OK;
}

transcribe_status run_each_alone(transcribe_session& s, const float* const* samples, const int* lengths, int count,
                                 const std::function<transcribe_status(const float*, int)>& run_one) {
  for (int i = 0; i < count; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || lengths[i] < 1) {
      s.batch_results.push_back(status_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    s.clear_result();
    const transcribe_status st = run_one(samples[i], lengths[i]);
    s.batch_results.push_back(s.capture_result(st));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::ctc
