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
// The decoder's prefill and step, from the weights through lm_view.
using audio_lm::build_prefill_graph;
using audio_lm::build_step_graph;

}  // namespace transcribe::voxtral
