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

// mel, pre_encode and pos from the shared start.
struct EncoderGraph : conformer::EncoderStart, conformer::EncoderTaps {
  ggml_tensor* out = nullptr;  // "enc_dec_proj.out" [H, T']
  ggml_tensor* final_state = nullptr;
  ggml_cgraph* graph = nullptr;
};

using CrossKvGraph = conformer::CrossKvGraph;

struct DecoderGraph : conformer::DecoderKvGraph {
  std::vector<ggml_tensor*> blocks;  // "dec.block.<l>.out"
};

using StepGraph = conformer::DecoderStepGraph;

// attn_type: the ggml type keys and values are cast to for flash attention, or
// conformer::kFlashKvAuto.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp, int n_frames,
                                 int32_t attn_type, bool flash, const char* backend_name);
// The relative-position table of a stem output of t frames.
using conformer::fill_position_table;

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                  const CohereKvCache& cache, int t_enc);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                    const CohereKvCache& cache, int n_tokens, int n_past, int t_enc, bool argmax,
                                    bool flash);
StepGraph build_step_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                           const CohereKvCache& cache, int width, int t_enc, bool flash);

}  // namespace transcribe::cohere
