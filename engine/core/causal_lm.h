#pragma once
// Decoder-only language-model layers shared by the audio-LLM families: the key/value
// cache, one pre-norm RMSNorm layer (optional per-head q/k norm, NEOX rotary embedding,
// grouped-query attention, SwiGLU) over a whole prompt, one new token or a few new
// tokens, the packing of gate and up weights into one tensor, and the families' common
// session set-up.
//
// The layer builders only add nodes to the caller's graph; the caller supplies every
// graph input (positions, cache row indices, attention mask) and owns the decode loop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/engine.h"
#include "engine/core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::causal_lm {

// Self-attention keys and values of every layer. Layout (element offsets, head_dim
// fastest): slabs of n_ctx × n_kv_heads × head_dim elements, slab = layer × n_seq +
// sequence; position p at p × n_kv_heads × head_dim, kv head g at g × head_dim within
// it. Keys are stored after the rotary embedding.
struct KvCache {
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t head = 0;  // reset by kv_init and free; the families' bookkeeping
  int32_t used = 0;
  uint32_t n_seq = 0;

  KvCache() = default;
  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;
  KvCache(KvCache&& other) noexcept;
  KvCache& operator=(KvCache&& other) noexcept;
  ~KvCache() { free(); }

  // Releases the buffer and the context; harmless on an empty cache.
  void free();
};

// The cache size for `need` positions: the smallest power of two from 1024 that holds
// them, at most `cap`, so a growing session reallocates rarely.
int32_t cache_positions_for(int32_t need, int32_t cap);

// Element type F32 (0) or F16 (1); anything else is refused. An initialised cache is
// released first. Returns false after logging on failure.
bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
             int32_t head_dim, int32_t n_layers, int32_t kv_type);

// As kv_init with n_seq sequences per layer (n_seq <= 1 behaves as kv_init).
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
                     int32_t head_dim, int32_t n_layers, int32_t kv_type, int32_t n_seq);

// Weights of one layer; the projections have no biases.
struct BlockView {
  ggml_tensor* attn_norm_w = nullptr;
  ggml_tensor* ffn_norm_w = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* o_w = nullptr;
  ggml_tensor* q_norm_w = nullptr;   // optional, [head_dim]
  ggml_tensor* k_norm_w = nullptr;   // optional, [head_dim]
  ggml_tensor* gate_up_w = nullptr;  // [hidden, 2 × intermediate], gate rows first
  ggml_tensor* down_w = nullptr;
  ggml_tensor* ffn_in_scale = nullptr;  // optional; multiplies the normalised FFN input
};

struct BlockParams {
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;  // divides n_heads
  int32_t head_dim = 0;
  int32_t max_positions = 0;  // rotary context length, passed through to ggml
  float rms_eps = 1e-6f;
  float rope_theta = 10000.0f;
};

struct BlockOpts {
  bool flash = false;
  bool last_row_only = false;  // only the last token continues into the feed-forward
  int32_t seq = 0;
  int32_t n_seq = 1;
};

// A whole prompt x [hidden, n_tokens], written to positions 0..n_tokens-1 of the slab.
// positions: I32 [n_tokens]. mask: [n_tokens, n_tokens] (F16 for flash).
// opts.n_seq must be the cache's sequence count and opts.seq one of its sequences;
// otherwise null after logging, and nothing is added to the graph.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                           const BlockParams& params, const KvCache& cache, int32_t layer,
                           int32_t n_tokens, ggml_tensor* mask, ggml_tensor* positions,
                           BlockOpts opts);

// One new token x [hidden, 1] stored at the cache row named by row_idx (I64 [1]);
// attention reads positions 0..kv_len-1 under mask [kv_len, 1].
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                        const BlockParams& params, const KvCache& cache, int32_t layer, int32_t kv_len,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_idx, bool flash);

// n_new tokens x [hidden, n_new] stored at the rows named by row_idx (I64 [n_new]).
ggml_tensor* block_step_n(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                          const BlockParams& params, const KvCache& cache, int32_t layer,
                          int32_t n_new, int32_t kv_len, ggml_tensor* mask, ggml_tensor* positions,
                          ggml_tensor* row_idx, bool flash);

// A prompt for each of n_seq sequences: x [hidden, n_tokens, n_seq], every sequence
// written from the start of its own slab. Flash attention only (null otherwise).
// mask: F16 [n_tokens, n_tokens, 1, n_seq].
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                   const BlockView& view, const BlockParams& params,
                                   const KvCache& cache, int32_t layer, int32_t n_tokens,
                                   ggml_tensor* mask, ggml_tensor* positions, bool flash);

// One new token for each of n_seq sequences: x [hidden, 1, n_seq]; row_idx I64
// [1, n_seq] holds each sequence's cache position; mask F16 [kv_len, 1, 1, n_seq].
// Flash attention only (null otherwise).
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                const BlockView& view, const BlockParams& params,
                                const KvCache& cache, int32_t layer, int32_t kv_len,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_idx,
                                bool flash);

struct GateUpEntry {
  ggml_tensor* gate = nullptr;  // [hidden, intermediate]
  ggml_tensor* up = nullptr;    // [hidden, intermediate]
  ggml_tensor** dst = nullptr;  // receives the packed [hidden, 2 × intermediate] tensor
};

// Owners of the packed tensors.
struct PackedGateUpHandles {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;

  PackedGateUpHandles() = default;
  PackedGateUpHandles(const PackedGateUpHandles&) = delete;
  PackedGateUpHandles& operator=(const PackedGateUpHandles&) = delete;
  ~PackedGateUpHandles() { free(); }
  void free();
};

// Packs each entry's gate and up weights (already on the backend) into one tensor on
// the backend, gate rows first. Returns false after logging on failure; the handles
// keep what was created.
bool pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                  std::span<const GateUpEntry> entries, PackedGateUpHandles& handles,
                  const char* name);

// Packs the gate and up weights of every decoder layer into the layer's gate_up_w, the
// new tensors held by `handles`. No layers is success; on failure the handles are
// released and the status is 4.
template <class Layer>
transcribe_status pack_layers_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                                      std::vector<Layer>& layers, PackedGateUpHandles& handles, const char* name) {
  if (layers.empty()) return TRANSCRIBE_OK;
  std::vector<GateUpEntry> entries;
  entries.reserve(layers.size());
  for (Layer& l : layers) entries.push_back({l.gate, l.up, &l.gate_up_w});
  if (!pack_gate_up(backend, hidden, intermediate, entries, handles, name)) {
    handles.free();
    return TRANSCRIBE_ERR_GGUF;
  }
  return TRANSCRIBE_OK;
}

// How a decoder family's new session starts.
struct SessionSetup {
  const char* family = "";
  bool enc_flash = false;  // the defaults the environment may override
  bool dec_flash = true;
  // Positions of the cache made with the session; 0 leaves the cache to the first run.
  int32_t initial_cache = 0;
  // The out-of-memory message names the cache's size and shape.
  bool report_cache_shape = true;
};

// A family's init_context: refuses a model of another family (1), then makes a session
// with the caller's thread count, cache element type and context length (the latter
// read when struct_size >= 20), the flash settings, and the first key/value cache sized
// from the model's decoder shape (hparams.lm). A cache that cannot be allocated is logged
// and is 7.
template <class Model, class Session>
transcribe_status init_session(transcribe_model* model, const Arch* arch, const transcribe_session_params* params,
                               const SessionSetup& setup, transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->arch != arch) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = static_cast<const Model*>(model);
  auto s = std::make_unique<Session>(model);
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = static_cast<KvCacheType>(params->kv_type);
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
  }
  s->enc_flash = setup.enc_flash;
  s->dec_flash = setup.dec_flash;
  flash::apply_env_overrides(s->enc_flash, s->dec_flash);
  if (setup.initial_cache > 0) {
    const auto& lm = m->hparams.lm;
    if (!kv_init(s->kv, m->plan.primary, setup.initial_cache, lm.n_kv_heads, lm.head_dim, lm.n_layers,
                 kv_cache_element_type(s->kv_type, GGML_TYPE_F16))) {
      if (setup.report_cache_shape) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
                "out of memory.",
                setup.family, setup.initial_cache, lm.n_kv_heads, lm.head_dim, lm.n_layers);
      } else {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s init_context: KV cache allocation failed — out of memory.", setup.family);
      }
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::causal_lm
