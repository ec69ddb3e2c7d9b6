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

using PrefillGraph = audio_lm::PrefillGraph;
using StepGraph = audio_lm::StepGraph;

EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t t);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t t);

}  // namespace transcribe::funasr_nano
