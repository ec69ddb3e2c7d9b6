#include "engine/core/family_model.h"

#include "engine/core/host_pages.h"
#include "engine/core/log.h"

namespace transcribe {

GgmlModel::~GgmlModel() {
  if (weights_ctx != nullptr) ggml_free(weights_ctx);
  safe_buffer_free(weights_buffer);
}

ConformerModel::~ConformerModel() {
  safe_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  safe_buffer_free(promoted_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
}

GraphSession::~GraphSession() {
  safe_sched_free(sched);
  if (compute_ctx != nullptr) ggml_free(compute_ctx);
}

bool BackendTensors::start(int n_tensors, const char* tag) {
  release();
  ggml_init_params ip{static_cast<size_t>(n_tensors) * ggml_tensor_overhead() + 256, nullptr, true};
  ctx = ggml_init(ip);
  if (ctx == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", tag);
    return false;
  }
  return true;
}

bool BackendTensors::place(ggml_backend_t backend, const char* tag) {
  buffer = backend != nullptr ? host_pages::alloc_tensors(ctx, backend) : nullptr;
  if (buffer == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", tag);
    return false;
  }
  return true;
}

void BackendTensors::release() {
  safe_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  buffer = nullptr;
  ctx = nullptr;
}

void CrossKvCache::release() {
  BackendTensors::release();
  k_self = v_self = k_cross = v_cross = nullptr;
  n_ctx = n_past = 0;
  n_batch = 1;
  cross_ready = false;
}

bool CrossKvCache::alloc(ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type, const char* tag) {
  release();
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: unsupported kv_type=%d (only F16/F32)", tag, static_cast<int>(type));
    return false;
  }
  if (!start(4, tag)) return false;
  k_self = ggml_set_name(ggml_new_tensor_1d(ctx, type, self_n), "kv_self_k");
  v_self = ggml_set_name(ggml_new_tensor_1d(ctx, type, self_n), "kv_self_v");
  k_cross = ggml_set_name(ggml_new_tensor_1d(ctx, type, cross_n), "kv_cross_k");
  v_cross = ggml_set_name(ggml_new_tensor_1d(ctx, type, cross_n), "kv_cross_v");
  if (!place(backend, tag)) {
    release();
    return false;
  }
  ggml_backend_buffer_clear(buffer, 0);
  return true;
}

size_t CrossKvCache::bytes() const {
  size_t total = 0;
  for (const ggml_tensor* t : {k_self, v_self, k_cross, v_cross}) {
    if (t != nullptr) total += ggml_nbytes(t);
  }
  return total;
}

ggml_backend_sched_t session_sched(GraphSession& s, const GgmlModel* model, size_t graph_size) {
  return lazy_sched(s.sched, model != nullptr ? &model->plan : nullptr, graph_size);
}

}  // namespace transcribe
