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

using PrefillBuild = audio_lm::PrefillGraph;

using StepBuild = audio_lm::StepGraph;


EncoderBuild build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool flash);
PrefillBuild build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 const causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio, int32_t prefix,
                                 int32_t suffix, bool flash, bool last_only);
StepBuild build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                           const causal_lm::KvCache& kv, int32_t max_n_kv, bool flash);

}  // namespace transcribe::voxtral
