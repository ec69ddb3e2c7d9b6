#pragma once
// Graph builders shared by the conformer-based model families: the convolutional
// subsampling front, one conformer layer with relative-position self-attention and the
// convolution module, and the small pieces they are built from.
//
// Layout (ggml order, fastest axis first): a feature sequence is [channels, frames,
// batch]; the convolution module works internally on [frames, channels, batch].
// The builders only add nodes to the caller's context: they allocate nothing on a
// backend and never read tensor data. Optional weights are null handles.
#include <cstdint>
#include <vector>

#include "engine/core/affine.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {
struct BackendPlan;
struct ConformerModel;
namespace weights {
class Finder;
}
}  // namespace transcribe

namespace transcribe::conformer {

// Weights of one conformer layer. Bias entries may be null.
struct BlockView {
  // first half-step feed-forward
  weights::Affine ff1_norm;
  weights::Affine ff1_up;    // d -> hidden
  weights::Affine ff1_down;  // hidden -> d
  // attention
  weights::Affine attn_norm;
  weights::Affine q;
  weights::Affine k;
  weights::Affine v;
  weights::Affine out;
  ggml_tensor* pos_w = nullptr;       // linear_pos, no bias
  ggml_tensor* pos_bias_u = nullptr;  // [h, H]
  ggml_tensor* pos_bias_v = nullptr;  // [h, H]
  // convolution module
  weights::Affine conv_norm;
  weights::Affine conv_pw1;              // [1, d, 2d] and [2d]
  weights::Affine conv_dw;               // [K, 1, d] and [d]
  weights::Affine conv_pw2;              // [1, d, d] and [d]
  // The file's F16 point-wise matrices where the load widened them to F32 (null
  // otherwise): a product over enough frames for f16_gemm takes these, which gives the
  // same products (the frames stay F32 there too) at the F16 kernel's rate.
  ggml_tensor* conv_pw1_f16 = nullptr;
  ggml_tensor* conv_pw2_f16 = nullptr;
  ggml_tensor* conv_bn_scale = nullptr;  // folded batch norm (norm kind other than 1)
  ggml_tensor* conv_bn_shift = nullptr;
  weights::Affine conv_ln;  // layer norm (norm kind 1)
  // second half-step feed-forward
  weights::Affine ff2_norm;
  weights::Affine ff2_up;
  weights::Affine ff2_down;
  // output norm
  weights::Affine out_norm;
};

// One layer as a model file holds it: the graph's weights and the raw batch norm of the
// convolution module, which the load folds into conv_bn_scale and conv_bn_shift.
struct BlockWeights {
  BlockView view;
  ggml_tensor* bn_w = nullptr;
  ggml_tensor* bn_b = nullptr;
  ggml_tensor* bn_mean = nullptr;
  ggml_tensor* bn_var = nullptr;
};

// What a family's layers hold besides the common weights: biases on every projection
// and convolution (else none is looked up), a batch norm in the convolution module
// (else a layer norm, whose weight and bias the file keeps under the same names), the
// name of that norm ("conv.<conv_norm>.weight" and ".bias"), and the relative-position
// projection and biases of the attention.
struct BlockLookup {
  bool biases = true;
  bool batch_norm = true;
  const char* conv_norm = "bn";
  bool rel_pos = true;
};

// Looks up layer `layer` under "enc.blocks.<layer>." (norms, both feed-forwards,
// attention with its position weights, convolution module with its norm) for a width
// d_model, hidden d_ff, n_heads heads and a depth-wise kernel of `kernel`.
void find_block_weights(weights::Finder& f, int layer, int64_t d_model, int64_t d_ff, int64_t n_heads, int64_t kernel,
                        BlockWeights& b, const BlockLookup& lookup = {});

// The transducer head of the conformer families: a predictor (a token embedding and
// LSTM layers over the tokens emitted so far) and a joint network that combines an
// encoder frame with the predictor's state. Handles into the model's weight context.
struct TransducerWeights {
  struct LstmLayer {
    ggml_tensor* wx = nullptr;    // [H, 4H]: gates input, forget, cell candidate, output
    ggml_tensor* wh = nullptr;    // [H, 4H]
    ggml_tensor* bias = nullptr;  // [4H]
  };
  ggml_tensor* embed = nullptr;  // [H, vocab]
  std::vector<LstmLayer> layers;
  weights::Affine joint_enc;   // [d, J]
  weights::Affine joint_pred;  // [H, J]
  weights::Affine joint_out;   // [J, outputs]
};

// Looks up "pred.embed.weight", "pred.lstm.<l>.Wx", ".Wh" and ".bias" for n_layers layers
// of width pred_hidden over pred_vocab tokens, and "joint.enc", "joint.pred" and
// "joint.out" (weight and bias) from encoder width d_model through joint_hidden to
// joint_outputs.
void find_transducer(weights::Finder& f, int64_t d_model, int64_t pred_hidden, int64_t pred_vocab, int n_layers,
                     int64_t joint_hidden, int64_t joint_outputs, TransducerWeights& w);

// A tensor's values as host floats, dequantised when it is not F32 (the transducer's
// host decoders keep such copies). 4 after one error naming `owner` for a tensor
// without values or backend memory, or of a type that cannot be converted.
transcribe_status read_tensor_f32(const ggml_tensor* t, std::vector<float>& out, const char* owner);

// Folds every layer's batch norm into the scale and shift its graph reads (see
// load_common::fold_batch_norms).
transcribe_status fold_block_batch_norms(const BackendPlan& plan, std::vector<BlockWeights>& blocks, int64_t d_model,
                                         ggml_context** out_ctx, ggml_backend_buffer_t* out_buf);

// One convolution module's batch norm (eps 1e-5) folded on the host from its four F32
// [n] vectors, read from their backend: scale = gamma / sqrt(var + eps) and
// shift = beta - mean * scale, rounded once.
void fold_batch_norm_host(const ggml_tensor* gamma, const ggml_tensor* beta, const ggml_tensor* mean,
                          const ggml_tensor* var, size_t n, std::vector<float>& scale, std::vector<float>& shift);

// Copies the F16 point-wise convolution kernels of every layer to F32 when the primary
// backend is the CPU (see load_common::promote_conv_pw_f16_to_f32_on_cpu).
transcribe_status promote_block_pointwise_to_f32(const BackendPlan& plan, std::vector<BlockWeights>& blocks,
                                                 const char* family, ggml_context** out_ctx,
                                                 ggml_backend_buffer_t* out_buf);

// The load-time rewrites of an encoder's layers once their weights are placed: the
// batch norms folded into the model's bn context, then the point-wise kernels promoted
// into its promoted context where the primary backend is the CPU. The first failing
// step's status.
transcribe_status prepare_encoder_blocks(ConformerModel& m, std::vector<BlockWeights>& blocks, int64_t d_model,
                                         const char* family);

// The flash key/value type that means "F16 unless the key weight is F32".
inline constexpr int32_t kFlashKvAuto = 42;

struct BlockParams {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t kernel_size = 0;
  // ggml type K and V are cast to before flash attention; 0 (F32) = no cast.
  int32_t flash_kv_type = kFlashKvAuto;
  bool use_flash = false;
  bool direct_pw = false;
  bool direct_dw = false;
  int32_t att_left = -1;  // negative = unlimited
  int32_t att_right = -1;
  int32_t att_context_mode = 0;       // 1 = ctx_mask decides, else left/right sizes
  ggml_tensor* ctx_mask = nullptr;    // [T_kv, T_q, 1|H, B], added in mode 1
  ggml_tensor* score_mask = nullptr;  // added to the position scores in every mode
  int32_t conv_left_pad = -1;  // negative = symmetric (K - 1) / 2
  int32_t conv_right_pad = -1;
  ggml_tensor* conv_mask = nullptr;  // [T, 1, B]; multiplies the gated activations
  int32_t conv_norm_kind = 0;        // 1 = layer norm, else folded batch norm
  // Streaming caches: frames of earlier chunks ([d, R, B] for attention and keys and
  // values, [left pad, d, B] for the convolution) and where their updates go.
  ggml_tensor* attn_cache_in = nullptr;
  ggml_tensor* attn_cache_out = nullptr;
  ggml_tensor* conv_cache_in = nullptr;
  ggml_tensor* conv_cache_out = nullptr;
  ggml_tensor* k_cache_in = nullptr;
  ggml_tensor* v_cache_in = nullptr;
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache_out = nullptr;
  ggml_tensor* pos_proj = nullptr;  // linear_pos(pos_emb) split into heads: [h, L, H]
  ggml_cgraph* graph = nullptr;     // receives the cache-update copies
};

// Called after each stage of a layer: "after_ff1", "after_attn", "after_conv",
// "after_ff2", "out".
struct BlockObserver {
  void (*fn)(void* user, const char* stage, ggml_tensor* t) = nullptr;
  void* user = nullptr;
};

struct PreEncodeView {
  weights::Affine conv0;  // [3, 3, 1, C]
  weights::Affine dw1;    // [3, 3, 1, C]
  weights::Affine pw1;    // [1, 1, C, C]
  weights::Affine dw2;
  weights::Affine pw2;
  weights::Affine out;  // [C * F3, d]
};

// Looks up the convolutional subsampling under "enc.pre_encode." for `channels`
// channels, `bins` mel bins left after it and a width d_model.
void find_pre_encode(weights::Finder& f, int64_t channels, int64_t bins, int64_t d_model, PreEncodeView& v);

struct EncoderKeys;

// Looks up an encoder of geometry `k` over `num_mels` mel bins: its subsampling into
// `pre`, then its layers into `blocks` (one per layer), up to the first missing tensor.
void find_encoder(weights::Finder& f, const EncoderKeys& k, int64_t num_mels, PreEncodeView& pre,
                  std::vector<BlockWeights>& blocks);

struct ConvPolicy {
  bool direct_pw = false;         // for BlockParams::direct_pw
  bool direct_dw = false;         // for BlockParams::direct_dw
  bool direct_dw_subsample = false;
  bool causal_subsample = false;  // asymmetric padding of the subsampling
};

// Valid-frame mask inputs of the three subsampling stages ([1, T_s, 1, B], F32), created
// by build_pre_encode for the caller to fill (1 inside each item's length, 0 beyond).
struct PreEncodeValidMasks {
  ggml_tensor* s1 = nullptr;
  ggml_tensor* s2 = nullptr;
  ggml_tensor* s3 = nullptr;
};

// The parameters every encoder layer of a model shares: width, heads, kernel, the flash
// key/value type and switch, and the direct-convolution choices of `policy`; the rest
// keep their defaults.
BlockParams encoder_block_params(int32_t d_model, int32_t n_heads, int32_t kernel_size, int32_t flash_kv_type,
                                 bool use_flash, const ConvPolicy& policy);

// Sets the tensor's name when it is not null; returns it.
ggml_tensor* named(ggml_tensor* t, const char* name);

// Matrix product weight · x; 16-bit weights accumulate in 32-bit floats.
ggml_tensor* mul_mat_f32acc(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);

// weight · x + bias (bias optional).
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
inline ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const weights::Affine& a) {
  return linear(ctx, x, a.w, a.b);
}

// Norm over the first axis (epsilon 1e-5), times weight, plus bias when given.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
inline ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, const weights::Affine& a) {
  return layer_norm(ctx, x, a.w, a.b);
}

// x + 0.5 * (down · SiLU(up · LayerNorm(x))), each layer with its bias.
ggml_tensor* macaron_ff_residual(ggml_context* ctx, ggml_tensor* x, const weights::Affine& norm,
                                 const weights::Affine& up, const weights::Affine& down);

// Transformer-XL relative shift of [L, T_q, H, B] scores, keeping the first T_kv
// positions of every row: query i and key j get position entry (T_q - 1 - i) + j.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores, int64_t t_kv);

// 1-D convolution as im2col plus one matrix product. kernel [K, C_in, C_out],
// input [T, C_in, B] -> [T', C_out, B].
ggml_tensor* conv_1d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                         int padding, int dilation);

// ReLU(conv_1d_f32(x) + bias): a subsampling stage of [T, C_in, B] through conv's kernel
// [K, C_in, C_out] and bias [C_out].
ggml_tensor* conv_1d_relu(ggml_context* ctx, ggml_tensor* x, const weights::Affine& conv, int stride, int padding);

// Depthwise 1-D convolution of [T, C, B] with a [K, 1, C] kernel -> [T', C, B].
ggml_tensor* conv_1d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                            int padding, int dilation);

// 2-D convolution as im2col plus one matrix product. kernel [KW, KH, C_in, C_out],
// input [W, H, C_in, N] -> [W', H', C_out, N].
ggml_tensor* conv_2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0,
                         int s1, int p0, int p1, int d0, int d1);

// Depthwise 2-D convolution as im2col plus a product per channel. kernel [KW, KH, 1, C],
// input [W, H, C, N] -> [W', H', C, N].
ggml_tensor* conv_2d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0,
                            int s1, int p0, int p1, int d0, int d1);

// x * scale + shift with both vectors viewed as [1, C, 1, 1].
ggml_tensor* fused_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale,
                              ggml_tensor* shift);

// True when the switch named `on_var` is on; otherwise `def`, unless the switch named
// `off_var` is on. A switch is on when set to a value whose first character is not '0'.
bool resolve_conv_direct(const char* on_var, const char* off_var, bool def);

// Direct pointwise convolutions: on by default except on Vulkan backends.
bool detect_direct_pw(const char* backend_name);

// The convolution module: [d, T, B] in and out.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view,
                         const BlockParams& params);

// Relative-position multi-head self-attention. kv_input [d, T_kv, B]; pos_emb [d, L];
// q_input (optional) [d, T_q, B]; k_override and v_override (optional, both or neither)
// projected keys and values [d, T_kv, B]. Returns [d, T_q, B], or null when a
// non-square call's position length is not T_q + T_kv - 1.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_input, ggml_tensor* pos_emb,
                          const BlockView& view, const BlockParams& params,
                          ggml_tensor* q_input = nullptr, ggml_tensor* k_override = nullptr,
                          ggml_tensor* v_override = nullptr);

// The position table every square layer of an encoder shares, padded once with zero
// positions to the multiple of 16 rows that rel_pos_mhsa otherwise pads each layer's
// projection of it to (the projection has no bias, so those rows come out zero all the
// same, and the shift never reads them). pos_emb as it is where no layer would pad or
// the layers attend over cached frames.
ggml_tensor* tile_aligned_positions(ggml_context* ctx, ggml_tensor* pos_emb, const BlockParams& params);

// Attention without the flash kernel: v weighted by softmax(scale · (k · q + mask)), for
// heads laid out [h, T, H, B] (k need not be contiguous; the optional mask is added to the
// [T_k, T_q, H, B] scores before the scaling). [h, H, T_q, B], contiguous.
ggml_tensor* softmax_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                               float scale);

// One conformer layer: [d, T, B] in and out.
ggml_tensor* build_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb,
                                   const BlockView& view, const BlockParams& params,
                                   const BlockObserver* observer = nullptr);

// The 8x convolutional subsampling: features [T, F, 1, B] -> [d, T', B], or null when
// the flattened width does not match the output weight.
ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* features,
                              const ConvPolicy& policy, const char* name_prefix,
                              const char* family_name, PreEncodeValidMasks* masks);

// What an 8x encoder over 128 mel bands starts from: the "mel.in" input [n_frames, 128],
// the subsampling's output [d, T', 1] and, when the model has layers, the "pos_emb.in"
// input [d, 2T' - 1] of relative positions.
struct EncoderStart {
  ggml_tensor* mel = nullptr;
  ggml_tensor* pre_encode = nullptr;
  ggml_tensor* pos = nullptr;
};

// Builds that start; false after one error naming "<family> encoder" for bad arguments,
// another geometry or a subsampling that does not fit its weights.
bool start_encoder_graph(ggml_context* ctx, const PreEncodeView& pre, int32_t subsampling_factor, int32_t num_mels,
                         int32_t d_model, int32_t n_layers, int32_t n_frames, const ConvPolicy& policy,
                         const char* family, EncoderStart& out);

// The layers an encoder's dumps keep: the first, a middle one and the last, each named
// "enc.block.<l>.out" and marked for the dumps; a tap past the first stays null when it
// would be layer 0.
struct EncoderTaps {
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
};

// Runs x through the first n_layers of `blocks` in turn (no more than there are), with
// layer `mid` as the middle tap; null when a layer cannot be built.
ggml_tensor* build_encoder_layers(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos,
                                  const std::vector<BlockWeights>& blocks, int n_layers, const BlockParams& params,
                                  int mid, EncoderTaps& taps);

// start_encoder_graph for an encoder of geometry `k` over num_mels bins, then every
// layer of `blocks` (build_encoder_layers, layer `mid` as the middle tap) with the
// parameters of encoder_block_params. The last layer's output; null after an error.
ggml_tensor* build_encoder(ggml_context* ctx, const PreEncodeView& pre, const std::vector<BlockWeights>& blocks,
                           const EncoderKeys& k, int32_t num_mels, int32_t n_frames, int32_t flash_kv_type,
                           bool use_flash, const ConvPolicy& policy, int mid, const char* family, EncoderStart& start,
                           EncoderTaps& taps);

// f[k] = exp(-ln(10000) / d * 2k) for k < d / 2, in single precision.
void compute_inv_freq(int32_t d_model, std::vector<float>& inv_freq);

// `length` rows of d values: row r is position center - r; element 2k = sin(p * f[k]),
// element 2k + 1 = cos(p * f[k]).
void fill_rel_pos_emb(std::vector<float>& out, int32_t d_model, int64_t length, int64_t center,
                      const std::vector<float>& inv_freq);

// The relative-position table of t frames that attend to each other: 2t - 1 rows, row r
// for position t - 1 - r (compute_inv_freq, then fill_rel_pos_emb).
void fill_position_table(int32_t d_model, int64_t t, std::vector<float>& inv_freq, std::vector<float>& table);

// Output length of one stride-2 subsampling stage with a 3-wide kernel.
int64_t subsampled_length(int64_t n, bool causal);

}  // namespace transcribe::conformer
