#pragma once
// The sensevoice encoder graph: four prefix rows before the LFR frames, scaling and
// sinusoidal positions, the width-changing SAN-M layer, the main stack, a norm, the
// second stack, a norm and the CTC head with log-softmax.
#include <cstdint>

#include "engine/families/sensevoice/model.h"

namespace transcribe::sensevoice {

inline constexpr int32_t k_prefix_len = 4;

struct EncoderGraph {
  ggml_tensor* feats = nullptr;        // (d_input, T_lfr, B)
  ggml_tensor* lid_idx = nullptr;      // I32 (1)
  ggml_tensor* event_emo_idx = nullptr;  // I32 (2)
  ggml_tensor* textnorm_idx = nullptr;   // I32 (1)
  ggml_tensor* pe = nullptr;           // (d_input, P)
  ggml_tensor* attn_mask = nullptr;    // (P, 1, 1, B), padded batches only
  ggml_tensor* conv_mask = nullptr;    // (1, P, B), padded batches only
  ggml_tensor* out = nullptr;          // log-probabilities (vocab, P, B)
  ggml_tensor* lid_emb = nullptr;
  ggml_tensor* event_emo_emb = nullptr;
  ggml_tensor* textnorm_emb = nullptr;
  ggml_tensor* with_prefix = nullptr;
  ggml_tensor* embedded = nullptr;
  ggml_tensor* first_out = nullptr;
  ggml_tensor* main_first = nullptr;
  ggml_tensor* main_mid = nullptr;
  ggml_tensor* main_last = nullptr;
  ggml_tensor* after_norm = nullptr;
  ggml_tensor* tp_first = nullptr;
  ggml_tensor* tp_mid = nullptr;
  ggml_tensor* tp_last = nullptr;
  ggml_tensor* tp_norm = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const SenseZuzezWeights& w, const SenseZuzezHParams& hp,
                                 int t_lfr, int n_batch, bool masks);

}  // namespace transcribe::sensevoice
