#pragma once
// What the ggml families' model and session objects have in common: the weight context
// placed on the plan's primary backend, the extra contexts the conformer families add at
// load, and the session's graph context and scheduler. A family derives its own model
// and session from these and adds its hyper-parameters, weight handles and run state.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/core/backends.h"
#include "engine/core/engine.h"
#include "engine/core/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {

struct Arch;

// The weights live in `weights_ctx`, allocated in `weights_buffer` on the plan's
// primary backend. The destructor frees both; the plan, a member, then frees its
// backends, last first.
struct GgmlModel : transcribe_model {
  GgmlModel() = default;
  ~GgmlModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  ggml_context* weights_ctx = nullptr;
  BackendPlan plan;
  ggml_backend_buffer_t weights_buffer = nullptr;
};

// A conformer family's model: load also fuses the batch norms into their own context and
// may promote point-wise kernels to F32 into another; both are freed before the weights.
struct ConformerModel : GgmlModel {
  ConformerModel() = default;
  ~ConformerModel() override;

  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;
};

// A session that builds its graphs in `compute_ctx` and runs them through `sched`, made
// on first use over the model's backends. The destructor frees the scheduler, then the
// context, after the family's own members are gone.
struct GraphSession : transcribe_session {
  using transcribe_session::transcribe_session;
  ~GraphSession() override;

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
};

// A few tensors in a small context of their own, placed in one buffer on a backend:
// `start` makes the context for up to n tensors, the owner adds them, `place` allocates
// them. Each logs "<tag>: ggml_init failed" or "<tag>: buffer alloc failed" and returns
// false when it fails; the owner then releases what it holds.
struct BackendTensors {
  BackendTensors() = default;
  ~BackendTensors() { release(); }
  BackendTensors(const BackendTensors&) = delete;
  BackendTensors& operator=(const BackendTensors&) = delete;
  bool start(int n_tensors, const char* tag);
  bool place(ggml_backend_t backend, const char* tag);
  // Frees the buffer and the context.
  void release();

  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

// An encoder-decoder family's decoder keys and values, each a flat tensor: the self
// cache holds n_ctx rows per layer (and per utterance of a batch), the cross cache one
// row per encoder frame. The family keeps its own counters beside these.
struct CrossKvCache : BackendTensors {
  ~CrossKvCache() { release(); }

  // Frees the tensors and zeroes the shared counters.
  void release();
  // Replaces the tensors by self_n and cross_n elements each of `type`, cleared, on
  // `backend`. Only F16 and F32 are accepted; false after one error naming `tag`.
  bool alloc(ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type, const char* tag);
  // Bytes of the four tensors.
  size_t bytes() const;

  ggml_tensor* k_self = nullptr;
  ggml_tensor* v_self = nullptr;
  ggml_tensor* k_cross = nullptr;
  ggml_tensor* v_cross = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_batch = 1;
  bool cross_ready = false;
};

// The session's model as the family's type, or null when the session is null or belongs
// to another family.
template <class Model>
const Model* model_as(const transcribe_session* session, const Arch& arch) {
  if (session == nullptr || session->model == nullptr || session->model->arch != &arch) return nullptr;
  return static_cast<const Model*>(session->model);
}

// A family's init_context: a new Session over `model`, which must be the family's, with
// the caller's thread count and KV type. `setup` then sets the family's own defaults and
// may refuse (its status is returned and nothing is handed out).
template <class Session, class Model, class Setup>
transcribe_status open_session(transcribe_model* model, const Arch& arch, const transcribe_session_params* params,
                               transcribe_session** out, Setup&& setup) {
  if (model == nullptr || out == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto s = std::make_unique<Session>(model);
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = static_cast<KvCacheType>(params->kv_type);
  }
  if (auto st = setup(*s, *static_cast<const Model*>(model))) return st;
  *out = s.release();
  return TRANSCRIBE_OK;
}

template <class Session>
transcribe_status open_session(transcribe_model* model, const Arch& arch, const transcribe_session_params* params,
                               transcribe_session** out) {
  return open_session<Session, transcribe_model>(model, arch, params, out,
                                                 [](Session&, const transcribe_model&) { return TRANSCRIBE_OK; });
}

// The context length a session asks for; 0 (the model's own) when the caller's
// parameters predate the field.
inline int32_t requested_n_ctx(const transcribe_session_params* params) {
  return params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
}

// The scheduler over `model`'s backends, made on first use; null on failure or without
// a model.
ggml_backend_sched_t session_sched(GraphSession& s, const GgmlModel* model, size_t graph_size = 16384);

}  // namespace transcribe
