#pragma once
// The family's compute graphs and the host-side tables they read: the chunked audio
// encoder (log-mel tiles to audio embeddings), the decoder prefill over the chat prompt
// with the embeddings in place of the audio placeholders, and the one-token step.
// Builders add nodes to a no-alloc context and return records without a graph after
// logging when they cannot build.
#include <cstdint>
#include <vector>

#include "engine/families/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {

struct EncoderTiming {
  int32_t n_mel_frames = 0;
  int32_t chunk_frames = 0;
  int32_t n_chunks = 0;
  int32_t last_chunk_frames = 0;
  int32_t per_chunk_aftercnn = 0;
  int32_t last_chunk_aftercnn = 0;
  int32_t padded_tokens = 0;
  int32_t t_enc = 0;
};

EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hp);
// The mel matrix (n_mels rows of n_frames) cut into zero-padded tiles laid out
// [chunk][mel bin][frame].
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const EncoderTiming& t,
                     std::vector<float>& out);
// d × np floats, position-major: sines in the first half of a row, cosines in the second.
std::vector<float> build_sinusoid_pe(int32_t d, int32_t np, double max_timescale);
// t_enc × t_enc zeros: every audio token attends to every other.
std::vector<float> build_cu_seqlens_mask(const EncoderTiming& t, const QwenAsrHParams& hp);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* attn_mask_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* subsample_out = nullptr;
  ggml_tensor* pos_add_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* ln_post_out = nullptr;
  ggml_cgraph* graph = nullptr;
  EncoderTiming timing;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const EncoderTiming& timing, bool use_flash);

using PrefillGraph = audio_lm::PrefillGraph;
using StepGraph = audio_lm::StepGraph;

// The decoder's prefill and step, from the weights through lm_view.
using audio_lm::build_prefill_graph;
using audio_lm::build_step_graph;

}  // namespace transcribe::qwen3_asr
