#pragma once
// The gigaam encoder graph: two stride-2 convolutions (4× fewer frames), then conformer
// layers whose self-attention rotates queries and keys with rotary embeddings. One
// builder serves a single utterance and a padded batch.
#include <cstdint>
#include <vector>

#include "engine/families/gigaam/model.h"
#include "ggml.h"

namespace transcribe::gigaam {

struct GigaamEncoderGraph {
  ggml_tensor* mel_in = nullptr;         // "mel.in" [T, num_mels, B]
  ggml_tensor* out = nullptr;            // "enc.out" [T', d, B]
  ggml_tensor* attn_pad_mask = nullptr;  // [T', 1, 1, B]: 0 valid, -inf padding
  ggml_tensor* conv_pad_mask = nullptr;  // [T', 1, B, 1]: 1 valid, 0 padding
  ggml_tensor* mask_s1 = nullptr;        // [((T - 1) >> 1) + 1, 1, B]
  ggml_tensor* mask_s2 = nullptr;        // [((T - 1) >> 2) + 1, 1, B]
  ggml_tensor* subsample_out = nullptr;  // [d, T', B]
  ggml_tensor* positions = nullptr;      // I32 [T']
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* encoded = nullptr;  // "rnnt.encoded" [d, T', B]
  int32_t mid_index = -1;
  int32_t last_index = -1;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* block0_after_attn = nullptr;
  ggml_tensor* block0_after_conv = nullptr;
  ggml_cgraph* graph = nullptr;  // null when the build failed
};

// Frames after one stride-2 stage of an odd kernel with half-kernel padding.
inline int64_t stage_length(int64_t n) { return (n - 1) / 2 + 1; }

// Masks are built only for a batch above 1 with `masks` set. `type` is not consulted.
GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp,
                                       int n_mel_frames, ggml_type type, const char* backend_name, int batch,
                                       bool masks);

}  // namespace transcribe::gigaam
