#pragma once
// The family's compute graphs: the encoder (log-mel features to projected audio
// frames), the decoder prefill over the chat prompt with the frames in place of the
// audio placeholders, and the one-token step; each also in a padded batched form.
// Builders add nodes to a no-alloc context and return null handles after logging when
// they cannot build.
#include <cstdint>
#include <vector>

#include "engine/core/batch.h"
#include "engine/families/canary_qwen/model.h"

namespace transcribe::canary_qwen {

struct EncoderBuild {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  conformer::EncoderTaps taps;  // the first, middle and last layers, for the dumps
  ggml_tensor* enc_final = nullptr;
  ggml_cgraph* graph = nullptr;
};

using PrefillBuild = audio_lm::PrefillGraph;
using StepBuild = audio_lm::StepGraph;

EncoderBuild build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, bool flash, const char* backend_name);
// The decoder's prefill and step, from the weights through lm_view.
using audio_lm::build_prefill_graph;
using audio_lm::build_step_graph;

// Relative positions T-1 down to -(T-1), one row of d values each: (sin, cos) pairs.
void build_relpos_emb_host(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t t);

}  // namespace transcribe::canary_qwen
