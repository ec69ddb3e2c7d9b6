#pragma once
// The granite_speech_nar graphs: the encoder (the granite conformer layer, with the
// character-CTC logits and blank probabilities kept, a BPE CTC head on top and a list of
// captured layers), the windowed query projector, and the single unmasked language-model
// pass over audio rows and slotted text. Builders add nodes to a no-alloc context and
// return records without a graph after logging when they cannot build.
#include <cstdint>

#include "engine/families/granite/encoder.h"
#include "engine/families/granite/graphs.h"
#include "engine/families/granite_nar/model.h"

namespace transcribe::granite_nar {

struct EncoderGraph : granite::EncoderStem {
  ggml_tensor* cat_out = nullptr;
  ggml_tensor* ctc_logits = nullptr;
  ggml_tensor* bpe_logits = nullptr;  // null without a BPE head
  ggml_tensor* blank_probs = nullptr;
  ggml_tensor* block0_stages[4] = {};  // after ff1, attention, convolution, ff2
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_taps[3] = {};  // layers n/2 − 1, n/2 and n − 1
  ggml_cgraph* graph = nullptr;
};

// The projector's geometry and graph record are granite's.
using granite::ProjectorGeometry;
using granite::ProjectorGraph;
ProjectorGeometry projector_geometry(const GraniteNarHParams& hp, int32_t t);

struct ForwardGraph {
  ggml_tensor* audio_in = nullptr;
  ggml_tensor* text_ids = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* flat_embeds = nullptr;
  ggml_tensor* text_logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_audio = 0, n_text = 0, n_total = 0;
};

// The 0-based layer an entry of the layer list names: e − 1 for e > 0, e + n for e < 0,
// 0 for e = 0.
int32_t captured_layer(int32_t entry, int32_t n_layers);

EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t t, bool flash);
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                     int32_t t);
ForwardGraph build_forward_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t n_audio, int32_t n_text);

}  // namespace transcribe::granite_nar
