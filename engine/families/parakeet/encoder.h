#pragma once
// The parakeet encoder as a ggml graph: the 8x convolutional subsampling and the
// conformer layers of the engine core, optionally followed by the language-prompt MLP.
// The graph's inputs that depend on the utterance (relative positions, the chunked
// attention mask, the prompt one-hot) are computed on the host by the functions below
// and uploaded by the caller once the graph is allocated.
#include <cstdint>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/families/parakeet/model.h"
#include "ggml.h"

namespace transcribe::parakeet {

// Buffered streaming hands the offline graph the window's chunking; its presence adds
// the chunked mask input (for the with-right-context style) and, when the window holds
// fewer valid frames than the graph, the convolution padding mask input.
struct BufferedStreamMaskOverride {
  int32_t left = 0;
  int32_t chunk = 0;
  int32_t right = 0;
  int32_t valid = 0;  // valid encoder frames of the window
};

// What build_encoder_graph made. The tensors belong to the context the graph was built
// in; null members were not built (a failed build leaves `graph` null).
struct EncoderBuild {
  // inputs
  ggml_tensor* mel_in = nullptr;                  // "mel.in" [T, M, 1, B]
  ggml_tensor* pos_emb_in = nullptr;              // "pos_emb.in" [D, L]
  ggml_tensor* chunked_mask_in = nullptr;         // "attn.chunked_mask.in" [T', T', 1, 1]
  ggml_tensor* conv_pad_mask_in = nullptr;        // "conv.pad_mask.in" [T', 1, 1, 1]
  ggml_tensor* attn_pad_mask_in = nullptr;        // "attn.pad_mask.in" [T', 1, 1, B]
  ggml_tensor* conv_pad_mask_batch_in = nullptr;  // "conv.pad_mask.batch.in" [T', 1, B, 1]
  ggml_tensor* prompt_one_hot_in = nullptr;       // "prompt.one_hot.in" [P, T', B, 1]
  conformer::PreEncodeValidMasks valid_masks;     // subsampling stages, batches with pad masks

  ggml_tensor* output = nullptr;  // what the decoder reads: prompted when prompts are on

  // observation points
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_ff1 = nullptr;
  ggml_tensor* block0_attn = nullptr;
  ggml_tensor* block0_conv = nullptr;
  ggml_tensor* block0_ff2 = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  int32_t mid_index = -1;
  int32_t last_index = -1;
  ggml_tensor* final_out = nullptr;  // "enc.final", before the prompt
  std::vector<ggml_tensor*> block_outputs;
  ggml_tensor* prompted = nullptr;  // "enc.prompted"

  ggml_cgraph* graph = nullptr;
};

// Builds the encoder for `n_mel_frames` feature frames. kv_type: the flash key/value
// element type (conformer::kFlashKvAuto for the automatic choice). batch < 2 means 1;
// pad masks are only made for batches of two or more.
EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, const char* backend_name,
                                 const BufferedStreamMaskOverride* override_mask = nullptr, int32_t batch = 1,
                                 bool pad_masks = false);

// Connects a cache-aware stream's per-layer caches with one chunk's graph. The inputs are
// the session's tensors; the builder fills the outputs. Owns only its lists.
struct StreamingEncoderCacheIO {
  std::vector<ggml_tensor*> channel_in;  // [d_model, T_cache]: earlier chunks' attention inputs
  std::vector<ggml_tensor*> time_in;     // [K - 1, d_model]: the convolution's left context
  std::vector<ggml_tensor*> channel_out;
  std::vector<ggml_tensor*> time_out;
  std::vector<ggml_tensor*> k_in;  // [d_model, T_cache]: projected keys and values
  std::vector<ggml_tensor*> v_in;
  std::vector<ggml_tensor*> k_out;
  std::vector<ggml_tensor*> v_out;
  std::vector<ggml_tensor*> pos_proj;  // memoised positional projections, [head_dim, P, heads]
  int32_t pos_proj_len = -1;
};

// One cache-aware chunk: "stream.mel.in" [fed, n_mels] through the causal subsampling,
// `drop` pre-encoded frames cut, then every layer attending over its cache and the chunk
// (mask "stream.attn.chunked_mask.in" [T_cache + c, c], positions "stream.pos_emb.in"
// [d_model, T_cache + 2c - 1] unless the memo fits). Keys and values come from their own
// caches unless dumping is on. A failed build has no graph or output.
EncoderBuild build_encoder_graph_streaming(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                           int32_t n_mel_frames, int32_t drop, StreamingEncoderCacheIO& io,
                                           int32_t kv_type, const char* backend_name);

// True when the graph's attention is decided by the chunked mask input.
bool uses_chunked_mask(const ParakeetHParams& hp, const BufferedStreamMaskOverride* override_mask);
// The number of relative positions the graph's position input holds for t_enc encoder
// frames: left + right + 1 for a windowed model (no chunked mask, both contexts >= 0),
// whose attention widens the window to the 2·T' − 1 the relative shift needs; 2·T' − 1
// otherwise.
int64_t pos_emb_length(const ParakeetHParams& hp, int64_t t_enc, bool chunked_mask);
// The row of the position table that stands for distance 0: the left context for a
// windowed model, the middle row otherwise.
int64_t pos_emb_center(const ParakeetHParams& hp, int64_t length, bool chunked_mask);

// The position tables come from the conformer core.
using conformer::compute_inv_freq;
using conformer::fill_rel_pos_emb;

// n rows of n values, 0 where row i may attend column j and −inf elsewhere: each frame
// sees its own chunk of right + 1 frames and left / (right + 1) earlier chunks.
void fill_chunked_limited_mask(std::vector<float>& out, int64_t n, int32_t left, int32_t right);
// The same with a right context past the chunk, for a window holding `valid` frames:
// rows and columns from `valid` on are masked.
void compute_chunked_limited_with_rc_mask(float* mask, int32_t n, int32_t left, int32_t chunk, int32_t right,
                                          int32_t valid);

// The prompt index of a language (null or empty: the automatic one), or −1.
int32_t resolve_prompt_id(const ParakeetHParams& hp, const char* language);
// B·T'·P values, 1 at (b, t, index of item b) and 0 elsewhere; items past the list use
// its first index. False for an empty list or an index outside [0, P).
bool fill_prompt_one_hot(std::vector<float>& out, int32_t n_prompts, int32_t t_enc, int32_t batch,
                         const std::vector<int32_t>& prompt_ids);

// Copies n floats into an input tensor: through its backend buffer when it has one,
// straight into its data in a host context.
void set_input_f32(ggml_tensor* t, const float* values, size_t n);

// Computes the utterance-dependent inputs the build asks for (position table, chunked or
// right-context mask, convolution padding mask, prompt one-hot for `prompt_id`) into the
// caller's buffers, uploads them and dumps them when dumping is on. False when the
// prompt index is out of range.
bool fill_encoder_inputs(const EncoderBuild& eb, const ParakeetHParams& hp, const BufferedStreamMaskOverride* ov,
                         int32_t prompt_id, std::vector<float>& inv_freq, std::vector<float>& pos_emb,
                         std::vector<float>& scratch);

}  // namespace transcribe::parakeet
