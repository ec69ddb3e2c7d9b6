#pragma once
// The compute graphs of the canary family: the conformer encoder, the projection of its
// output into the cross-attention cache, the decoder over a block of tokens, the
// reusable one-token step, and the batched forms of the last two. Builders only create
// tensors and a graph in the no-alloc context they are given; the run allocates, fills
// the inputs and computes.
#include <cstdint>
#include <vector>

#include "engine/core/seq2seq.h"
#include "engine/families/canary/model.h"
#include "ggml.h"

namespace transcribe::canary {

// mel, pre_encode and pos from the shared start.
struct EncoderBuild : conformer::EncoderStart, conformer::EncoderTaps {
  ggml_tensor* output = nullptr;  // "enc.final" [Dd, T]
  ggml_tensor* native = nullptr;  // "enc.native", before the optional projection
  ggml_cgraph* graph = nullptr;
};

using CrossKvBuild = conformer::CrossKvGraph;

struct DecoderBuild : conformer::DecoderKvGraph {
  // Per dump layer (0, n/2, last, among the first 64): self-attention, cross-attention
  // and feed-forward outputs, with the layer index.
  struct LayerDump {
    int layer = 0;
    ggml_tensor* self_attn = nullptr;
    ggml_tensor* cross_attn = nullptr;
    ggml_tensor* ffn = nullptr;
  };
  std::vector<LayerDump> layers;
};

using StepBuild = conformer::DecoderStepGraph;

using StepBuildBatched = seq2seq::BatchedStep;

// kv_type: the flash key/value element type of the conformer layers.
EncoderBuild build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, bool flash, const char* backend_name);
CrossKvBuild build_cross_kv_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                  const CanaryKvCache& cache, int32_t t_enc);
DecoderBuild build_decoder_graph_kv(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                    const CanaryKvCache& cache, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                    bool argmax_mode, bool flash);
StepBuild build_step_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                           const CanaryKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash);
CrossKvBuild build_cross_kv_graph_batched(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                          const CanaryKvCache& cache, int32_t t_max, int32_t n);
StepBuildBatched build_step_graph_batched(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                          const CanaryKvCache& cache, int32_t max_n_kv, int32_t t_max, int32_t n,
                                          bool flash);

}  // namespace transcribe::canary
