#pragma once
// The granite conformer encoder: pairs of log-mel frames stacked into one input row,
// an input projection, conformer layers whose self-attention is block-local with Shaw
// relative positions, a CTC softmax fed back into the middle layer, and optionally the
// outputs of chosen layers concatenated in front of the final one. The block geometry,
// the stacking and one layer are shared with the non-autoregressive family.
#include <cstdint>
#include <vector>

#include "engine/core/mel_frontend.h"
#include "engine/families/granite/model.h"
#include "ggml.h"

namespace transcribe::granite {

// Blocks of `block` frames over t frames: ceil(t / block) blocks, the last holding
// last_len ∈ [1, block] frames.
struct BlockGeometry {
  int32_t n_blocks = 0;
  int32_t last_len = 0;
};
BlockGeometry block_geometry(int32_t t, int32_t block);

// Log-mel features stacked in pairs: row t holds mel frames 2t and 2t + 1 (num_mels
// values each). An odd last frame is dropped. 1 for no samples or fewer than two
// frames, 4 when the frontend's buffer is narrower than its frame count (logged under
// `family`), else the frontend's status.
transcribe_status compute_mel_encoder_input(const MelFrontend& frontend, const float* samples, int32_t n,
                                            int32_t n_threads, std::vector<float>& out, int32_t& t_out,
                                            const char* family = kFamily);

// L × L row-major distance-table rows: entry [i][j] = i − j + max_pos.
std::vector<int32_t> precompute_attention_dists(int32_t block, int32_t max_pos);
// L × L additive mask: zero, except the key columns last_len … L − 1 of every row hidden
// (−∞) when 0 < last_len < L.
std::vector<float> precompute_last_block_mask(int32_t block, int32_t last_len);
// The n_blocks × L × L mask of the whole sequence: zeros, the last block as above.
std::vector<float> full_block_mask(int32_t block, const BlockGeometry& g);

// What one conformer layer reads besides its weights.
struct EncLayerInputs {
  ggml_tensor* zero_pad = nullptr;
  ggml_tensor* attention_dists = nullptr;
  ggml_tensor* block_mask = nullptr;
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t block = 0;
  int32_t n_blocks = 0;
  int32_t t = 0;
  int32_t conv_kernel = 0;
};

// Macaron feed-forward, block attention, convolution module with the folded batch norm,
// second feed-forward, output norm: [H, T] in and out; null when the attention refuses.
// `stages`, when given, receives the states after the first feed-forward, the attention,
// the convolution and the second feed-forward.
ggml_tensor* build_encoder_layer(ggml_context* ctx, ggml_tensor* x, const GraniteEncBlock& b, const EncLayerInputs& in,
                                 ggml_tensor** stages = nullptr);

// The encoder's inputs for t frames and the block geometry they follow.
struct EncoderStem {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* attention_dists = nullptr;
  ggml_tensor* last_block_mask = nullptr;
  ggml_tensor* zero_pad = nullptr;  // null when t fills its blocks
  ggml_tensor* input_linear_out = nullptr;
  int32_t n_blocks = 0;
  int32_t last_block_len = 0;
};

// Makes the stem's inputs for t frames: the stream after the input projection, and in
// `in` what every layer reads; null when t gives no block.
ggml_tensor* build_encoder_stem(ggml_context* ctx, const EncoderWeights& w, const EncoderHParams& hp, int32_t t,
                                EncoderStem& r, EncLayerInputs& in);
// Uploads an allocated stem's inputs: the stacked mel rows (as many as mel_in holds) and
// the block tables every layer reads.
void set_encoder_inputs(const EncoderStem& e, const EncoderHParams& hp, const float* mel);

struct EncoderGraph : EncoderStem {
  ggml_tensor* out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t t,
                                 bool flash);

// Uploads the distance table, the block mask and the zero padding of an allocated graph's inputs.
void fill_block_inputs(ggml_tensor* dists, ggml_tensor* mask, ggml_tensor* zero_pad, int32_t block, int32_t max_pos,
                       const BlockGeometry& g);

}  // namespace transcribe::granite
