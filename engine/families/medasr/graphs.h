#pragma once
// The medasr encoder graph: dense projection and two stride-2 time convolutions, the
// conformer layers (macaron feed-forward pair with weighted residuals, rotary
// self-attention, convolution module with the folded batch norm, closing norm), the
// final norm and the CTC head.
#include <cstdint>
#include <vector>

#include "engine/families/medasr/model.h"

namespace transcribe::medasr {

struct EncoderBuild {
  ggml_tensor* mel = nullptr;        // (num_mels, T, 1, B)
  ggml_tensor* positions = nullptr;  // I32 (T_enc)
  std::vector<ggml_tensor*> bn_scale;
  std::vector<ggml_tensor*> bn_shift;
  ggml_tensor* attn_mask = nullptr;  // (T_enc, 1, 1, B), padded batches only
  ggml_tensor* conv_mask = nullptr;  // (T_enc, 1, B, 1), padded batches only
  ggml_tensor* out = nullptr;        // raw logits (vocab, T_enc, B)
  ggml_cgraph* graph = nullptr;
  ggml_tensor* subsampling = nullptr;
  ggml_tensor* sub_acts[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* block0[4] = {nullptr, nullptr, nullptr, nullptr};
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* out_norm = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits_tm = nullptr;  // (T_enc, vocab, B)
};

EncoderBuild build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int n_frames,
                                 const char* backend_name, int n_batch, bool masks);

}  // namespace transcribe::medasr
