#pragma once
// The compute graphs of the cohere_asr family: the encoder (subsampling stem, conformer
// layers, projection to the decoder width), the cross-attention keys and values of all
// decoder layers, the decoder over a block of tokens that appends to the self-attention
// cache, and the fixed-width one-token step graph for backends that prefer one
// allocation per run. Builders only create tensors and a graph in the no-alloc context
// they are given; one that meets bad arguments logs and returns a record without graph.
#include <cstdint>
#include <vector>

#include "engine/families/cohere/model.h"
#include "ggml.h"

namespace transcribe::cohere {

struct EncoderGraph {
  ggml_tensor* mel = nullptr;  // "mel.in" F32 [frames, mels]
  ggml_tensor* pos = nullptr;  // "pos_emb.in" F32 [d, 2T' - 1], absent without layers
  ggml_tensor* out = nullptr;  // "enc_dec_proj.out" [H, T']
  ggml_tensor* pre_encode = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* final_state = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
  ggml_tensor* enc = nullptr;  // "dec.encoder_out" F32 [H, T]
  ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [p + n, n], only for n >= 2
  ggml_tensor* logits = nullptr;       // "dec.logits" [V, n]: log-probabilities or raw logits
  ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1] of the last row (argmax mode)
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_norm = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;  // "dec.logits_raw" [V, n]
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
  ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]: the cache row to write
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [W, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  int32_t width = 0;
  ggml_cgraph* graph = nullptr;
};

// attn_type: the ggml type keys and values are cast to for flash attention, or
// conformer::kFlashKvAuto.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp, int n_frames,
                                 int32_t attn_type, bool flash, const char* backend_name);
// The relative-position table of a stem output of t frames: 2t − 1 rows of d values, row
// r for position t − 1 − r, sin(q·f_k) at column 2k and cos(q·f_k) at 2k + 1.
void fill_position_table(int32_t d, int64_t t, std::vector<float>& inv_freq, std::vector<float>& table);

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                  const CohereKvCache& cache, int t_enc);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                    const CohereKvCache& cache, int n_tokens, int n_past, int t_enc, bool argmax,
                                    bool flash);
StepGraph build_step_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                           const CohereKvCache& cache, int width, int t_enc, bool flash);

// Cross-attention of normalised states x [H, n] over layer `layer` of the cross cache.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const CohereKvCache& cache, ggml_tensor* q_w,
                              ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b, int n_heads, int hidden,
                              int layer, int t_enc, bool flash);

}  // namespace transcribe::cohere
