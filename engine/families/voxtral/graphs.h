#pragma once
// The family's compute graphs: the encoder with its projector over one window of
// log-mel frames, the decoder prefill over the prompt with the projected frames in
// place of the audio placeholders, the one-token step, and the batched prefill and
// step. Builders add nodes to a no-alloc context and return null handles after
// logging when they cannot build.
#include <cstdint>
#include <vector>

#include "engine/core/batch.h"
#include "engine/families/voxtral/model.h"

namespace transcribe::voxtral {

struct EncoderBuild {
  ggml_tensor* mel_in = nullptr;    // F32 [num_mel_bins, n]: one row per frame
  ggml_tensor* out = nullptr;       // projector output [hidden, n / 2 / downsample]
  ggml_tensor* enc_out = nullptr;   // "enc.out"
  ggml_tensor* proj_out = nullptr;  // "proj.out" (the same tensor as out)
  std::vector<ggml_tensor*> layers;
  ggml_cgraph* graph = nullptr;
};

struct PrefillBuild {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio_in = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct StepBuild {
  ggml_tensor* input_id = nullptr;
  ggml_tensor* position = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct PrefillBuildBatched {
  ggml_tensor* ids = nullptr;          // I32 [G, n]
  ggml_tensor* audio_rows = nullptr;   // F32 [H, G × n]
  ggml_tensor* keep = nullptr;         // F32 [1, G × n]: 1 for text, 0 for audio
  ggml_tensor* positions = nullptr;    // I32 [G]
  ggml_tensor* causal_mask = nullptr;  // F16 [G, G, 1, n]
  ggml_tensor* last_index = nullptr;   // I32 [1, n]
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};

EncoderBuild build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool flash);
PrefillBuild build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 const causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio, int32_t prefix,
                                 int32_t suffix, bool flash, bool last_only);
StepBuild build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                           const causal_lm::KvCache& kv, int32_t max_n_kv, bool flash);
PrefillBuildBatched build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                const causal_lm::KvCache& kv, int32_t g, int32_t n);
causal_lm::StepBatchedIO build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                  const VoxtralHParams& hp, const causal_lm::KvCache& kv, int32_t s,
                                                  int32_t n);

}  // namespace transcribe::voxtral
