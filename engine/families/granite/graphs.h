#pragma once
// The granite graphs after the encoder: the windowed Q-Former projector, and the
// language model (RMSNorm, grouped-query attention with NEOX rotary positions, SwiGLU,
// and its four multipliers on embeddings, attention scores, residual branches and
// logits) as a prompt prefill, a one-token step, and their batched forms. Builders add
// nodes to a no-alloc context and return records without a graph after logging when
// they cannot build.
#include <cstdint>

#include "engine/core/batch.h"
#include "engine/families/granite/model.h"

namespace transcribe::granite {

struct ProjectorGeometry {
  int32_t n_windows = 0;
  int32_t queries_per_window = 0;
  int32_t n_audio = 0;
  int32_t window_pad = 0;
};
ProjectorGeometry projector_geometry(const GraniteHParams& hp, int32_t t);

struct ProjectorGraph {
  ggml_tensor* enc_in = nullptr;
  ggml_tensor* t_pad_zero = nullptr;  // zeros after the t frames; null when t fills its windows
  ggml_tensor* out = nullptr;
  ggml_tensor* qformer_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0;
  int32_t n_audio = 0;
  int32_t window_pad = 0;
};

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_features = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0, n_audio = 0, n_prefix = 0, n_suffix = 0;
};

struct StepGraph {
  ggml_tensor* input_id = nullptr;
  ggml_tensor* position = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

struct PrefillBatchedGraph {
  ggml_tensor* ids = nullptr;             // I32 [T, B]
  ggml_tensor* audio_features = nullptr;  // F32 [D, T × B]
  ggml_tensor* text_mask = nullptr;       // F32 [1, T × B]: 1 text, 0 audio
  ggml_tensor* positions = nullptr;       // I32 [T], shared by the sequences
  ggml_tensor* causal_mask = nullptr;     // F16 [T, T, 1, B]
  ggml_tensor* last_index = nullptr;      // I32 [1, B]
  ggml_tensor* logits = nullptr;          // F32 [V, B]
  ggml_tensor* argmax = nullptr;          // I32 [B]
  ggml_cgraph* graph = nullptr;
  int32_t max_t = 0, n_audio = 0, batch = 0;
};

// x layer-normalised over its rows (epsilon eps), scaled by w and shifted by b; and
// RMS-normalised, scaled by w.
ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps);

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t t);
// Unmasked multi-head attention of q [width, Nq, B] over k, v [width, Nk, B].
ggml_tensor* qformer_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                          int32_t head_dim);
PrefillGraph build_prefill_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                 const causal_lm::KvCache& kv, int32_t t_prompt, int32_t n_audio, int32_t n_prefix,
                                 int32_t n_suffix, bool flash, bool unused = false);
StepGraph build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                           const causal_lm::KvCache& kv, int32_t max_n_kv, bool flash);
PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                                const causal_lm::KvCache& kv, int32_t max_t, int32_t n_audio,
                                                int32_t batch, bool flash);
causal_lm::StepBatchedIO build_step_graph_batched(ggml_context* ctx, const GraniteWeights& w,
                                                  const GraniteHParams& hp, const causal_lm::KvCache& kv,
                                                  int32_t max_n_kv, int32_t batch, bool flash);

}  // namespace transcribe::granite
