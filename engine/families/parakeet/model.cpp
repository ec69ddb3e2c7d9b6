#include "engine/families/parakeet/model.h"

#include "engine/core/backends.h"

namespace transcribe::parakeet {

void CpuTensorStore::release() noexcept {
  safe_buffer_free(buffer);
  buffer = nullptr;
  if (ctx) ggml_free(ctx);
  ctx = nullptr;
  safe_backend_free(backend);
  backend = nullptr;
}

void LstmState::reset(int32_t layers, int32_t hidden) {
  const size_t n = layers > 0 ? static_cast<size_t>(layers) : 0;
  const size_t w = hidden > 0 ? static_cast<size_t>(hidden) : 0;
  h.assign(n, std::vector<float>(w, 0.0f));
  c.assign(n, std::vector<float>(w, 0.0f));
}

ParakeetModel::~ParakeetModel() {
  safe_buffer_free(bn_buffer);
  if (bn_ctx) ggml_free(bn_ctx);
  safe_buffer_free(promoted_buffer);
  if (promoted_ctx) ggml_free(promoted_ctx);
  if (weight_ctx) ggml_free(weight_ctx);
  safe_buffer_free(weight_buffer);
  // The plan frees the backends (last to first) as a member after this body.
}

ParakeetSession::~ParakeetSession() {
  safe_sched_free(sched);
  if (compute_ctx) ggml_free(compute_ctx);
}

}  // namespace transcribe::parakeet
