#pragma once
// The family's compute graphs: the SAN-M encoder over LFR feature frames, the adaptor
// into the language model's embedding space, the decoder prefill over the chat prompt
// with the adaptor rows in the audio slots, the one-token step, and the batched prefill
// and step that decode several prompts together. Builders add nodes to a no-alloc
// context and return records without a graph after logging when they cannot build.
#include <cstdint>

#include "engine/core/batch.h"
#include "engine/families/funasr_nano/model.h"

namespace transcribe::funasr_nano {

struct EncoderGraph {
  ggml_tensor* input = nullptr;
  ggml_tensor* pe_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* encoders0_out = nullptr;
  ggml_tensor* encoders_first = nullptr;
  ggml_tensor* encoders_mid = nullptr;
  ggml_tensor* encoders_last = nullptr;
  ggml_tensor* after_norm = nullptr;
  ggml_tensor* tp_first = nullptr;
  ggml_tensor* tp_mid = nullptr;
  ggml_tensor* tp_last = nullptr;
  ggml_tensor* tp_norm = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
  ggml_tensor* input = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* linear1_out = nullptr;
  ggml_tensor* linear2_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_in = nullptr;  // null without audio slots
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* with_audio = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_last_out = nullptr;  // null with one layer
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0, t_audio = 0, prefix_len = 0, suffix_len = 0;
};

struct StepGraph {
  ggml_tensor* input_id = nullptr;
  ggml_tensor* position = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0;
};

struct PrefillBatchedGraph {
  ggml_tensor* ids = nullptr;         // I32 [T, B]
  ggml_tensor* audio_rows = nullptr;  // F32 [hidden, T × B]
  ggml_tensor* token_mask = nullptr;  // F32 [1, T × B]: 1 text, 0 audio
  ggml_tensor* positions = nullptr;   // I32 [T × B]
  ggml_tensor* causal_mask = nullptr;  // F16 [T, T, 1, B]
  ggml_tensor* last_row = nullptr;     // I32 [1, B]
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t = 0, t_audio = 0, b = 0;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t t);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t t);
PrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 const causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio, int32_t prefix_len,
                                 int32_t suffix_len, bool flash, bool last_row_only);
StepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                           const causal_lm::KvCache& kv, int32_t n_kv, bool flash);
PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                const FunAsrNanoHParams& hp, const causal_lm::KvCache& kv, int32_t t,
                                                int32_t t_audio, int32_t b, bool flash);
// Inputs and outputs as the core's batched step loop expects them.
causal_lm::StepBatchedIO build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                  const FunAsrNanoHParams& hp, const causal_lm::KvCache& kv,
                                                  int32_t n_kv, int32_t b, bool flash);

}  // namespace transcribe::funasr_nano
