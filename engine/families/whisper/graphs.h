#pragma once
// The compute graphs of the whisper family: the audio encoder, the cross-attention
// key/value projection into the cache, the decoder over a prompt (or one token) that
// appends to the self-attention cache, the fixed-capacity one-token step, and the
// stand-alone decoder used for language detection. Builders only create tensors and a
// graph in the no-alloc context they are given; a builder that meets bad arguments logs
// and returns a result without graph.
#include <cstdint>
#include <vector>

#include "engine/core/seq2seq.h"
#include "engine/families/whisper/model.h"
#include "ggml.h"

namespace transcribe::whisper {

struct EncoderGraph {
  ggml_tensor* mel = nullptr;  // "enc.mel.in" F32 [n_mels, frames]
  ggml_tensor* out = nullptr;  // "enc.final" [d, T]
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* conv2 = nullptr;
  ggml_tensor* pos = nullptr;
  ggml_tensor* embed = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
  ggml_tensor* enc = nullptr;  // view of the encoder output [d, T]
  ggml_cgraph* graph = nullptr;
};

// logits_raw and logits (unless only raw logits were asked for) are set in every pass.
struct DecoderGraph : seq2seq::DecoderDumps {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n] (cache variant)
  ggml_tensor* enc_in = nullptr;       // "dec.encoder_out" F32 [d, T] (detection variant)
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [key length, n], or null
  ggml_tensor* cross_mask = nullptr;   // "dec.cross_mask" F32 [T_pad, n], or null
  ggml_tensor* out = nullptr;
  int32_t n_kv = 0;  // key length of the cache variant
  ggml_cgraph* graph = nullptr;
};

// The mask of its inputs is [C, 1].
struct StepGraph : seq2seq::StepInputs {
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F32 [T_pad, 1], or null
  ggml_tensor* logits_raw = nullptr;  // "step.logits_raw" [V, 1]
  int32_t capacity = 0;
  ggml_cgraph* graph = nullptr;
};

// Key length of a prompt pass: n + f, or with padding P >= 2 rounded up to a multiple
// of P, at least P and at most n_ctx.
int32_t decoder_key_length(int32_t n_tokens, int32_t n_past, int32_t padding, int32_t n_ctx);

EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp, int n_frames,
                                 bool flash);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, ggml_tensor* encoder_out, int t_enc);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    const WhisperKvCache& cache, int n_tokens, int n_past, int t_enc, int padding,
                                    bool flash, bool raw_logits_only);
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                           const WhisperKvCache& cache, int capacity, int t_enc, bool flash);
DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         int n_tokens, int t_enc, bool flash);

// Cross-attention of h [d, n] over layer `layer` of the cross cache.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* h, const WhisperDecBlock& b,
                              const WhisperKvCache& cache, int layer, ggml_tensor* cross_mask, int n_heads,
                              bool flash);

}  // namespace transcribe::whisper
