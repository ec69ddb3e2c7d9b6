#pragma once
// Decoder-only language-model layers shared by the audio-LLM families: the key/value
// cache, one pre-norm RMSNorm layer (optional per-head q/k norm, NEOX rotary embedding,
// grouped-query attention, SwiGLU) over a whole prompt, one new token or a few new
// tokens, and the packing of gate and up weights into one tensor.
//
// The layer builders only add nodes to the caller's graph; the caller supplies every
// graph input (positions, cache row indices, attention mask) and owns the decode loop.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ggml-backend.h"
#include "ggml.h"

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
  int32_t n_ctx_orig = 0;  // rotary context length, passed through to ggml
  float rms_eps = 1e-6f;
  float rope_base = 10000.0f;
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

}  // namespace transcribe::causal_lm
