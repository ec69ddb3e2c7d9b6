#pragma once
// The granite graphs after the encoder: the windowed Q-Former projector, and the
// language model's layer (RMSNorm, grouped-query attention with NEOX rotary positions,
// SwiGLU, and its multipliers on attention scores and residual branches) with the
// multipliers on embeddings and logits, for the shared prefill and step graphs. Builders
// add nodes to a no-alloc context and return records without a graph after logging when
// they cannot build.
#include <cstdint>

#include "engine/core/audio_lm.h"
#include "engine/families/granite/model.h"

namespace transcribe::granite {

struct ProjectorGeometry {
  int32_t n_windows = 0;
  int32_t queries_per_window = 0;
  int32_t n_audio = 0;
  int32_t window_pad = 0;
};
// t encoder frames cut into windows of `window` frames, each giving window / downsample
// audio tokens (none without a rate), the last window padded.
ProjectorGeometry window_geometry(int32_t window, int32_t downsample, int32_t t);
ProjectorGeometry projector_geometry(const GraniteHParams& hp, int32_t t);

// The projector's graph with the geometry it was built for.
struct ProjectorGraph : ProjectorGeometry {
  ggml_tensor* enc_in = nullptr;
  ggml_tensor* t_pad_zero = nullptr;  // zeros after the t frames; null when t fills its windows
  ggml_tensor* out = nullptr;
  ggml_tensor* qformer_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

// x layer-normalised over its rows (epsilon eps), scaled and shifted by the norm's
// weight and bias; and RMS-normalised, scaled by w.
ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, const weights::Affine& norm, float eps);
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps);

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t t);
// Uploads the encoder rows the projector reads (as many as enc_in holds) and the zeros
// that pad them to whole windows.
void set_projector_inputs(const ProjectorGraph& g, const float* enc);
// Unmasked multi-head attention of q [width, Nq, B] over k, v [width, Nk, B].
ggml_tensor* qformer_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                          int32_t head_dim);
// The language model as the shared decoder graphs read it: granite's own layer (the
// attention and residual multipliers), the embedding multiplier and the logits scaling.
// Holds references to w and hp.
audio_lm::LmView lm_view(const GraniteWeights& w, const GraniteHParams& hp);

}  // namespace transcribe::granite
