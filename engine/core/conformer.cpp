#include "engine/core/conformer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/backends.h"
#include "engine/core/channel_silu.h"
#include "engine/core/conformer_keys.h"
#include "engine/core/f16_gemm.h"
#include "engine/core/f16_matvec.h"
#include "engine/core/frame_conv.h"
#include "engine/core/glu.h"
#include "engine/core/image_conv.h"
#include "engine/core/layer_norm.h"
#include "engine/core/family_model.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/core/model_loader.h"

namespace transcribe::conformer {
namespace {

constexpr float kNormEps = 1e-5f;
// The whole number of which ggml's tiled matrix kernels need a product's lengths.
constexpr int64_t kTileAlign = 16;
constexpr float kNegLn10000 = -9.2103405f;

bool is_16bit(const ggml_tensor* t) { return t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16; }

bool env_switch_on(const char* name) {
  if (name == nullptr) return false;
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

ggml_tensor* add_opt(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return b != nullptr ? ggml_add(ctx, x, b) : x;
}

// A per-channel vector viewed so that it broadcasts over the channel axis `axis`.
ggml_tensor* channel_vector(ggml_context* ctx, ggml_tensor* v, int axis) {
  const int64_t c = ggml_nelements(v);
  return axis == 1 ? ggml_reshape_4d(ctx, v, 1, c, 1, 1) : ggml_reshape_4d(ctx, v, 1, 1, c, 1);
}

ggml_tensor* to_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// The last `n` frames (axis 1 of [d, T, B]) of a sequence.
ggml_tensor* last_frames(ggml_context* ctx, ggml_tensor* x, int64_t n, int axis) {
  if (axis == 0) {
    return ggml_view_3d(ctx, x, n, x->ne[1], x->ne[2], x->nb[1], x->nb[2], (x->ne[0] - n) * x->nb[0]);
  }
  return ggml_view_3d(ctx, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], (x->ne[1] - n) * x->nb[1]);
}

// Copies the last frames of `x` (as many as `dst` holds along `axis`) into `dst` and
// adds the copy to the graph, so the update runs even though nothing consumes it.
void write_cache(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, ggml_tensor* dst, int axis) {
  ggml_tensor* tail = last_frames(ctx, x, dst->ne[axis], axis);
  ggml_build_forward_expand(gf, ggml_cpy(ctx, tail, dst));
}

// [cache ; x] along `axis`, keeping the last frames in the cache output when given.
ggml_tensor* extend_with_cache(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache,
                               ggml_tensor* x, ggml_tensor* cache_out, int axis) {
  ggml_tensor* ext = ggml_concat(ctx, cache, x, axis);
  if (cache_out != nullptr && gf != nullptr) write_cache(ctx, gf, ext, cache_out, axis);
  return ext;
}

// Columns of -inf of the given shape (front or back padding of windowed scores).
ggml_tensor* neg_inf(ggml_context* ctx, int64_t n0, const ggml_tensor* like) {
  return ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n0, like->ne[1], like->ne[2], like->ne[3]),
                   -INFINITY);
}

// Keeps positions [from, from + n) along the first axis.
ggml_tensor* crop0(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n) {
  return ggml_view_4d(ctx, x, n, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                      from * x->nb[0]);
}

// Windowed context: the position sequence holds left + right + 1 entries; widen or crop
// it so that after the shift query i keeps finite scores only for keys i-left..i+right.
ggml_tensor* window_scores(ggml_context* ctx, ggml_tensor* bd, int64_t t_q, int64_t left,
                           int64_t right) {
  const int64_t front = t_q - left - 1;
  const int64_t back = t_q - right - 1;
  if (front < 0) bd = crop0(ctx, bd, -front, bd->ne[0] + front);
  if (back < 0) bd = crop0(ctx, bd, 0, bd->ne[0] + back);
  if (front > 0) bd = ggml_concat(ctx, neg_inf(ctx, front, bd), bd, 0);
  if (back > 0) bd = ggml_concat(ctx, bd, neg_inf(ctx, back, bd), 0);
  return bd;
}

std::string stage_name(const char* prefix, const char* stage) {
  return prefix != nullptr && prefix[0] != '\0' ? std::string(prefix) + "." + stage : std::string();
}

ggml_tensor* name_stage(ggml_tensor* t, const char* prefix, const char* stage) {
  const std::string n = stage_name(prefix, stage);
  return n.empty() ? t : named(t, n.c_str());
}

void observe(const BlockObserver* obs, const char* stage, ggml_tensor* t) {
  if (obs != nullptr && obs->fn != nullptr) obs->fn(obs->user, stage, t);
}

}  // namespace

ggml_tensor* named(ggml_tensor* t, const char* name) {
  if (t != nullptr) ggml_set_name(t, name);
  return t;
}

ggml_tensor* mul_mat_f32acc(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
  // An F16 matrix times one column (a decoder step) or many (an encoder's frames) takes
  // the faster kernel, which keeps the columns in F32.
  if (f16_matvec::takes(weight, x)) return f16_matvec::product(ctx, weight, x);
  if (f16_gemm::takes(weight, x)) return f16_gemm::product(ctx, weight, x);
  ggml_tensor* y = ggml_mul_mat(ctx, weight, x);
  if (is_16bit(weight)) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  return add_opt(ctx, mul_mat_f32acc(ctx, weight, x), bias);
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  ggml_tensor* y = ggml_norm(ctx, x, kNormEps);
  if (weight != nullptr) y = ggml_mul(ctx, y, weight);
  return add_opt(ctx, y, bias);
}

namespace {

// A conformer layer's norms: one pass each where the CPU runs it, the same values.
ggml_tensor* block_norm(ggml_context* ctx, ggml_tensor* x, const weights::Affine& a) {
  return transcribe::layer_norm::normalized(ctx, x, a.w, a.b, kNormEps);
}

}  // namespace

ggml_tensor* macaron_ff_residual(ggml_context* ctx, ggml_tensor* x, const weights::Affine& norm,
                                 const weights::Affine& up, const weights::Affine& down) {
  ggml_tensor* h = block_norm(ctx, x, norm);
  h = ggml_silu(ctx, linear(ctx, h, up));
  h = linear(ctx, h, down);
  return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores, int64_t t_kv) {
  const int64_t l = scores->ne[0], t_q = scores->ne[1];
  if (!ggml_is_contiguous(scores)) scores = ggml_cont(ctx, scores);
  if (l >= t_q + t_kv - 1) {
    // Every kept entry lies inside its own row, (T_q - 1 - i) + j < L, so the shift is a
    // plain strided view of the scores: row i starts T_q - 1 - i entries in, which is
    // T_q - 1 + i * (L - 1) from the start of the block. No padded copy: at long inputs
    // the [L, T_q] blocks are the largest tensors of the graph.
    const size_t es = ggml_element_size(scores);
    return ggml_view_4d(ctx, scores, t_kv, t_q, scores->ne[2], scores->ne[3], (l - 1) * es, scores->nb[2],
                        scores->nb[3], (t_q - 1) * es);
  }
  // One zero column in front; reading the padded [L+1, T_q] block as rows of L after
  // skipping its first T_q elements realigns every row by its query index.
  ggml_tensor* padded = ggml_pad_ext(ctx, scores, 1, 0, 0, 0, 0, 0, 0, 0);
  const size_t es = ggml_element_size(padded);
  return ggml_view_4d(ctx, padded, t_kv, t_q, padded->ne[2], padded->ne[3], l * es, padded->nb[2],
                      padded->nb[3], t_q * es);
}

ggml_tensor* conv_1d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                         int padding, int dilation) {
  ggml_tensor* cols =
      ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
  // cols: [C_in * K, T', B]
  const int64_t t_out = cols->ne[1], batch = cols->ne[2], c_out = kernel->ne[2];
  ggml_tensor* y = mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], t_out * batch),
                                  ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], c_out));
  // y: [T' * B, C_out]
  if (batch == 1) return ggml_reshape_3d(ctx, y, t_out, c_out, 1);
  y = ggml_reshape_3d(ctx, y, t_out, batch, c_out);
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
}

ggml_tensor* conv_1d_relu(ggml_context* ctx, ggml_tensor* x, const weights::Affine& conv, int stride, int padding) {
  ggml_tensor* y = conv_1d_f32(ctx, conv.w, x, stride, padding, 1);
  return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, conv.b, 1, conv.b->ne[0], 1)));
}

ggml_tensor* conv_1d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                            int padding, int dilation) {
  const int64_t t = input->ne[0], c = input->ne[1], batch = input->ne[2];
  if (batch == 1) {
    ggml_tensor* x4 = ggml_reshape_4d(ctx, input, t, 1, c, 1);
    ggml_tensor* cols =
        ggml_im2col(ctx, kernel, x4, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    // cols [K, T', C] against kernel [K, 1, C]: one dot product per frame and channel.
    ggml_tensor* y = mul_mat_f32acc(ctx, cols, kernel);
    return ggml_reshape_3d(ctx, y, y->ne[0], c, 1);
  }
  ggml_tensor* k4 = ggml_reshape_4d(ctx, to_f32(ctx, kernel), kernel->ne[0], 1, 1, c);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k4, ggml_reshape_4d(ctx, input, t, 1, c, batch), stride,
                                          1, padding, 0, dilation, 1);
  return ggml_reshape_3d(ctx, y, y->ne[0], c, batch);
}

ggml_tensor* conv_2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0,
                         int s1, int p0, int p1, int d0, int d1) {
  const int64_t taps = kernel->ne[0] * kernel->ne[1] * kernel->ne[2], c_out = kernel->ne[3];
  // ggml's tiled matrix kernels take a product only when its inner length is a whole
  // number of 16; a first convolution over one channel (3 x 3 taps) took one dot product
  // of nine per output pixel and channel instead, a few percent of a whole encoder. Such a
  // convolution runs in F32, its columns and kernel padded with zero taps to the next 16.
  const bool pad_taps = taps % kTileAlign != 0 && input->type == GGML_TYPE_F32;
  ggml_tensor* cols =
      ggml_im2col(ctx, kernel, input, s0, s1, p0, p1, d0, d1, true, pad_taps ? GGML_TYPE_F32 : kernel->type);
  ggml_tensor* k2 = ggml_reshape_2d(ctx, pad_taps ? to_f32(ctx, kernel) : kernel, taps, c_out);
  if (pad_taps) {
    const int extra = static_cast<int>(kTileAlign - taps % kTileAlign);
    cols = ggml_pad(ctx, cols, extra, 0, 0, 0);
    k2 = ggml_pad(ctx, k2, extra, 0, 0, 0);
  }
  // cols: [C_in * KH * KW (padded), W', H', N]
  const int64_t w = cols->ne[1], h = cols->ne[2], n = cols->ne[3];
  ggml_tensor* y = mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], w * h * n), k2);
  y = ggml_reshape_4d(ctx, y, w, h, n, c_out);
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

ggml_tensor* conv_2d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0,
                            int s1, int p0, int p1, int d0, int d1) {
  const int64_t c = input->ne[2], n = input->ne[3];
  ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, kernel->ne[0], kernel->ne[1], 1, c);
  ggml_tensor* x4 = ggml_reshape_4d(ctx, input, input->ne[0], input->ne[1], 1, c * n);
  ggml_tensor* cols = ggml_im2col(ctx, k4, x4, s0, s1, p0, p1, d0, d1, true, kernel->type);
  // cols: [KW * KH, W', H', C * N]
  const int64_t w = cols->ne[1], h = cols->ne[2];
  ggml_tensor* y = mul_mat_f32acc(ctx, ggml_reshape_4d(ctx, k4, cols->ne[0], 1, c, 1),
                                  ggml_reshape_4d(ctx, cols, cols->ne[0], w * h, c, n));
  return ggml_reshape_4d(ctx, y, w, h, c, n);
}

ggml_tensor* fused_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale,
                              ggml_tensor* shift) {
  return ggml_add(ctx, ggml_mul(ctx, x, channel_vector(ctx, scale, 1)), channel_vector(ctx, shift, 1));
}

BlockParams encoder_block_params(int32_t d_model, int32_t n_heads, int32_t kernel_size, int32_t flash_kv_type,
                                 bool use_flash, const ConvPolicy& policy) {
  BlockParams p;
  p.d_model = d_model;
  p.n_heads = n_heads;
  p.kernel_size = kernel_size;
  p.flash_kv_type = flash_kv_type;
  p.use_flash = use_flash;
  p.direct_pw = policy.direct_pw;
  p.direct_dw = policy.direct_dw;
  return p;
}

bool resolve_conv_direct(const char* on_var, const char* off_var, bool def) {
  if (env_switch_on(on_var)) return true;
  return def && !env_switch_on(off_var);
}

bool detect_direct_pw(const char* backend_name) {
  const bool vulkan = backend_name != nullptr && std::strstr(backend_name, "Vulkan") != nullptr;
  return resolve_conv_direct("TRANZODEZO_CONV_DIRECT_PW", "TRANZODEZO_CONV_NO_DIRECT_PW", !vulkan);
}

namespace {

// Point-wise convolution of [d_in, T, B] features as one matrix product; on the F16
// kernel where the load kept the F16 matrix beside its widened copy and the kernel takes
// this many frames.
ggml_tensor* pointwise_direct(ggml_context* ctx, ggml_tensor* x, const weights::Affine& conv, ggml_tensor* w_f16) {
  if (w_f16 != nullptr) {
    ggml_tensor* w2 = ggml_reshape_2d(ctx, w_f16, w_f16->ne[1], w_f16->ne[2]);
    if (f16_gemm::takes(w2, x)) return linear(ctx, x, w2, conv.b);
  }
  ggml_tensor* w2 = ggml_reshape_2d(ctx, conv.w, conv.w->ne[1], conv.w->ne[2]);
  return linear(ctx, x, w2, conv.b);
}

// Point-wise convolution of [T, d_in, B] frames through im2col.
ggml_tensor* pointwise_conv(ggml_context* ctx, ggml_tensor* x_tdb, const weights::Affine& conv) {
  ggml_tensor* y = conv_1d_f32(ctx, conv.w, x_tdb, 1, 0, 1);
  return conv.b != nullptr ? ggml_add(ctx, y, ggml_reshape_2d(ctx, conv.b, 1, ggml_nelements(conv.b))) : y;
}

ggml_tensor* transpose01(ggml_context* ctx, ggml_tensor* x) {
  return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

// GLU over axis 1 of [.., 2C, ..]: the first C channels times the sigmoid of the rest.
ggml_tensor* glu_axis1(ggml_context* ctx, ggml_tensor* x) {
  const int64_t c = x->ne[1] / 2;
  ggml_tensor* a = ggml_view_3d(ctx, x, x->ne[0], c, x->ne[2], x->nb[1], x->nb[2], 0);
  ggml_tensor* g = ggml_view_3d(ctx, x, x->ne[0], c, x->ne[2], x->nb[1], x->nb[2], c * x->nb[1]);
  return ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
}

// Zero frames in front of (left) or behind (right) a [T, C, B] sequence.
ggml_tensor* pad_frames(ggml_context* ctx, ggml_tensor* x, int left, int right) {
  return ggml_pad_ext(ctx, x, left, right, 0, 0, 0, 0, 0, 0);
}

}  // namespace

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view,
                         const BlockParams& params) {
  const int64_t d = x->ne[0];

  // First point-wise convolution (d -> 2d) and GLU, ending as [T, d, B]
  ggml_tensor* h;
  if (params.direct_pw) {
    h = glu::frames_first(ctx, pointwise_direct(ctx, x, view.conv_pw1, view.conv_pw1_f16));
  } else {
    h = glu_axis1(ctx, pointwise_conv(ctx, transpose01(ctx, x), view.conv_pw1));
  }
  // Frame mask
  if (params.conv_mask != nullptr) h = ggml_mul(ctx, h, params.conv_mask);

  // Padding: equal paddings are left to the convolution; unequal ones (causal
  // convolution) are applied here, from the cache of the previous chunk when given.
  int left = params.conv_left_pad, right = params.conv_right_pad;
  if (left < 0 || right < 0) left = right = (params.kernel_size - 1) / 2;
  int conv_pad = left;
  if (left != right) {
    if (left > 0) {
      if (params.conv_cache_in != nullptr) {
        h = extend_with_cache(ctx, params.graph, params.conv_cache_in, h, params.conv_cache_out, 0);
      } else {
        h = pad_frames(ctx, h, left, 0);
      }
    }
    if (right > 0) h = pad_frames(ctx, h, 0, right);
    conv_pad = 0;
  }

  // Depth-wise convolution over frames
  ggml_tensor* dw = view.conv_dw.w;
  if (params.direct_dw) {
    ggml_tensor* k4 = ggml_reshape_4d(ctx, to_f32(ctx, dw), dw->ne[0], 1, 1, d);
    h = frame_conv::depthwise(ctx, k4, h, conv_pad);
  } else {
    h = conv_1d_dw_f32(ctx, dw, h, 1, conv_pad, 1);
  }
  // 5.-7. with a folded batch norm and a direct second product: the bias, the norm, the
  // SiLU and the turn back to channels first in one pass
  if (params.direct_pw && params.conv_norm_kind != 1 &&
      channel_silu::takes(h, view.conv_dw.b, view.conv_bn_scale, view.conv_bn_shift)) {
    h = channel_silu::channels_first(ctx, h, view.conv_dw.b, view.conv_bn_scale, view.conv_bn_shift);
    return pointwise_direct(ctx, h, view.conv_pw2, view.conv_pw2_f16);
  }
  if (view.conv_dw.b != nullptr) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, view.conv_dw.b, 1, d));

  // Norm over channels
  if (params.conv_norm_kind == 1) {
    h = transpose01(ctx, block_norm(ctx, transpose01(ctx, h), view.conv_ln));
  } else {
    h = fused_batch_norm(ctx, h, view.conv_bn_scale, view.conv_bn_shift);
  }
  // 6.
  h = ggml_silu(ctx, h);

  // Second point-wise convolution, back to [d, T, B]
  if (params.direct_pw) return pointwise_direct(ctx, transpose01(ctx, h), view.conv_pw2, view.conv_pw2_f16);
  return transpose01(ctx, pointwise_conv(ctx, h, view.conv_pw2));
}

namespace {

bool windowed_scores(const BlockParams& params) {
  return params.att_context_mode != 1 && params.att_left >= 0 && params.att_right >= 0;
}

}  // namespace

ggml_tensor* tile_aligned_positions(ggml_context* ctx, ggml_tensor* pos_emb, const BlockParams& params) {
  // A layer over cached frames is not square: its table's length is checked as it is.
  if (pos_emb == nullptr || params.pos_proj != nullptr || params.attn_cache_in != nullptr || windowed_scores(params)) {
    return pos_emb;
  }
  const int64_t l = pos_emb->ne[1];
  if (l % kTileAlign == 0) return pos_emb;
  return ggml_pad_ext(ctx, pos_emb, 0, 0, 0, static_cast<int>(kTileAlign - l % kTileAlign), 0, 0, 0, 0);
}

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_input, ggml_tensor* pos_emb,
                          const BlockView& view, const BlockParams& params, ggml_tensor* q_input,
                          ggml_tensor* k_override, ggml_tensor* v_override) {
  const int64_t d = params.d_model, n_head = params.n_heads, hd = d / n_head;
  const bool overrides = k_override != nullptr && v_override != nullptr;
  ggml_tensor* xq = q_input != nullptr ? q_input : kv_input;
  const int64_t t_q = xq->ne[1];
  const int64_t t_kv = overrides ? k_override->ne[1] : kv_input->ne[1];
  const int64_t batch = xq->ne[2];
  const bool square = !overrides && (q_input == nullptr || q_input == kv_input);
  const int64_t l = params.pos_proj != nullptr ? params.pos_proj->ne[1] : pos_emb->ne[1];
  if (!square && l != t_q + t_kv - 1) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                 static_cast<long long>(l), static_cast<long long>(t_q + t_kv - 1));
    return nullptr;
  }

  // Projections, split into heads: q [h, H, T_q, B], k/v [h, H, T_kv, B], p [h, L, H]
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
  if (!overrides && xq == kv_input && f16_gemm::takes(view.q.w, xq) && f16_gemm::takes(view.k.w, xq) &&
      f16_gemm::takes(view.v.w, xq)) {
    // The three projections of the same frames share one packing of them.
    ggml_tensor* packed = f16_gemm::packed_columns(ctx, xq);
    q = add_opt(ctx, f16_gemm::product(ctx, view.q.w, xq, packed), view.q.b);
    k = add_opt(ctx, f16_gemm::product(ctx, view.k.w, xq, packed), view.k.b);
    v = add_opt(ctx, f16_gemm::product(ctx, view.v.w, xq, packed), view.v.b);
  } else {
    q = linear(ctx, xq, view.q);
    k = overrides ? k_override : linear(ctx, kv_input, view.k);
    v = overrides ? v_override : linear(ctx, kv_input, view.v);
  }
  q = ggml_reshape_4d(ctx, q, hd, n_head, t_q, batch);
  // A projection's output is contiguous already; only a cache's view needs the copy.
  if (!ggml_is_contiguous(k)) k = ggml_cont(ctx, k);
  if (!ggml_is_contiguous(v)) v = ggml_cont(ctx, v);
  k = ggml_reshape_4d(ctx, k, hd, n_head, t_kv, batch);
  v = ggml_reshape_4d(ctx, v, hd, n_head, t_kv, batch);
  ggml_tensor* p = params.pos_proj;
  if (p == nullptr) {
    p = mul_mat_f32acc(ctx, view.pos_w, pos_emb);
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, hd, n_head, l), 0, 2, 1, 3));
  }

  // Content and position queries, arranged [h, T_q, H, B]
  ggml_tensor* q_u = ggml_permute(ctx, ggml_add(ctx, q, view.pos_bias_u), 0, 2, 1, 3);
  ggml_tensor* q_v = ggml_permute(ctx, ggml_add(ctx, q, view.pos_bias_v), 0, 2, 1, 3);

  // 4.-6. position scores [L, T_q, H, B], windowed, shifted to [T_kv, T_q, H, B]
  const bool windowed = windowed_scores(params);
  if (!windowed && l % kTileAlign != 0) {
    // Zero position rows up to a multiple of 16, which the CPU's tiled matrix kernels
    // need (L = T_q + T_kv - 1 is odd in the square case, and at long inputs this
    // product is one of the largest of the layer). The shift never reads them.
    p = ggml_pad_ext(ctx, p, 0, 0, 0, kTileAlign - l % kTileAlign, 0, 0, 0, 0);
  }
  ggml_tensor* bd = f16_gemm::product_stack(ctx, p, ggml_cont(ctx, q_v));
  if (windowed) bd = window_scores(ctx, bd, t_q, params.att_left, params.att_right);
  bd = ggml_cont(ctx, rel_shift(ctx, bd, t_kv));

  // Masks
  if (params.att_context_mode == 1 && params.ctx_mask != nullptr) bd = ggml_add(ctx, bd, params.ctx_mask);
  if (params.score_mask != nullptr) bd = ggml_add(ctx, bd, params.score_mask);

  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* kh = ggml_permute(ctx, k, 0, 2, 1, 3);  // [h, T_kv, H, B]
  ggml_tensor* out;
  // Where the stacked many-column kernel takes both products (one matrix a head, the
  // frames its columns), the scores are F32 products of the F32 keys and values instead of
  // flash attention's F16 ones, and run several times faster at these lengths.
  const bool stacked = square && batch == 1 && t_q >= f16_gemm::kMinColumns && hd <= f16_gemm::kMaxValues &&
                       t_kv <= f16_gemm::kMaxValues && f16_gemm::available();
  if (params.use_flash && stacked) {
    ggml_tensor* scores = f16_gemm::product_stack(ctx, ggml_cont(ctx, kh), ggml_cont(ctx, q_u));  // [T_kv, T_q, H]
    ggml_tensor* attn = ggml_soft_max_ext(ctx, ggml_add(ctx, scores, bd), nullptr, scale, 0.0f);
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T_kv, h, H]
    out = f16_gemm::product_stack(ctx, v_t, attn);                          // [h, T_q, H]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // [h, H, T_q]
  } else if (params.use_flash && square) {
    // The position scores travel as the (pre-scaled) F16 mask
    ggml_tensor* mask = ggml_cast(ctx, ggml_scale_inplace(ctx, bd, scale), GGML_TYPE_F16);
    ggml_tensor* vh = ggml_permute(ctx, v, 0, 2, 1, 3);
    int32_t kv_type = params.flash_kv_type;
    if (kv_type == kFlashKvAuto)
      kv_type = view.k.w != nullptr && view.k.w->type != GGML_TYPE_F32 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (kv_type != GGML_TYPE_F32) {
      kh = ggml_cast(ctx, kh, static_cast<ggml_type>(kv_type));
      vh = ggml_cast(ctx, vh, static_cast<ggml_type>(kv_type));
    }
    out = ggml_flash_attn_ext(ctx, q_u, kh, vh, mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);  // [h, H, T_q, B]
  } else {
    // Plain path
    ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, kh, q_u), bd);  // [T_kv, T_q, H, B]
    ggml_tensor* attn = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T_kv, h, H, B]
    out = ggml_mul_mat(ctx, v_t, attn);                                    // [h, T_q, H, B]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // [h, H, T_q, B]
  }
  out = ggml_reshape_3d(ctx, out, d, t_q, batch);
  return linear(ctx, out, view.out);
}

ggml_tensor* softmax_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                               float scale) {
  if (!ggml_is_contiguous(k)) k = ggml_cont(ctx, k);
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
  if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
  ggml_tensor* attn = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
  ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));           // [T_k, h, H, B]
  return ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, attn), 0, 2, 1, 3));  // [h, H, T_q, B]
}

ggml_tensor* build_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb,
                                   const BlockView& view, const BlockParams& params,
                                   const BlockObserver* observer) {
  ggml_tensor* x1 = macaron_ff_residual(ctx, x, view.ff1_norm, view.ff1_up, view.ff1_down);
  observe(observer, "after_ff1", x1);

  ggml_tensor* a = block_norm(ctx, x1, view.attn_norm);
  ggml_tensor* att;
  ggml_cgraph* gf = params.graph;
  if (params.attn_cache_in != nullptr && params.k_cache_in != nullptr && params.v_cache_in != nullptr) {
    // Keys and values of earlier chunks are kept projected; only the new frames are.
    const bool write = params.k_cache_out != nullptr && params.v_cache_out != nullptr && gf != nullptr;
    ggml_tensor* k_new = linear(ctx, a, view.k);
    ggml_tensor* v_new = linear(ctx, a, view.v);
    ggml_tensor* k = extend_with_cache(ctx, write ? gf : nullptr, params.k_cache_in, k_new, params.k_cache_out, 1);
    ggml_tensor* v = extend_with_cache(ctx, write ? gf : nullptr, params.v_cache_in, v_new, params.v_cache_out, 1);
    att = rel_pos_mhsa(ctx, a, pos_emb, view, params, a, k, v);
  } else if (params.attn_cache_in != nullptr) {
    ggml_tensor* kv = extend_with_cache(ctx, gf, params.attn_cache_in, a, params.attn_cache_out, 1);
    att = rel_pos_mhsa(ctx, kv, pos_emb, view, params, a);
  } else {
    att = rel_pos_mhsa(ctx, a, pos_emb, view, params);
  }
  if (att == nullptr) return nullptr;
  ggml_tensor* x2 = ggml_add(ctx, x1, att);
  observe(observer, "after_attn", x2);

  ggml_tensor* x3 = ggml_add(ctx, x2, conv_module(ctx, block_norm(ctx, x2, view.conv_norm), view, params));
  observe(observer, "after_conv", x3);

  ggml_tensor* x4 = macaron_ff_residual(ctx, x3, view.ff2_norm, view.ff2_up, view.ff2_down);
  observe(observer, "after_ff2", x4);

  ggml_tensor* y = block_norm(ctx, x4, view.out_norm);
  observe(observer, "out", y);
  return y;
}

void compute_inv_freq(int32_t d_model, std::vector<float>& inv_freq) {
  const int32_t half = std::max(d_model, 0) / 2;
  inv_freq.resize(static_cast<size_t>(half));
  const float step = kNegLn10000 / static_cast<float>(d_model);
  for (int32_t k = 0; k < half; ++k) inv_freq[k] = std::exp(step * static_cast<float>(2 * k));
}

void fill_rel_pos_emb(std::vector<float>& out, int32_t d_model, int64_t length, int64_t center,
                      const std::vector<float>& inv_freq) {
  out.assign(static_cast<size_t>(std::max<int64_t>(length, 0) * d_model), 0.0f);
  const size_t half = std::min(inv_freq.size(), static_cast<size_t>(d_model / 2));
  for (int64_t r = 0; r < length; ++r) {
    const float p = static_cast<float>(center - r);
    float* row = out.data() + r * d_model;
    for (size_t k = 0; k < half; ++k) {
      row[2 * k] = std::sin(p * inv_freq[k]);
      row[2 * k + 1] = std::cos(p * inv_freq[k]);
    }
  }
}

void fill_position_table(int32_t d_model, int64_t t, std::vector<float>& inv_freq, std::vector<float>& table) {
  compute_inv_freq(d_model, inv_freq);
  fill_rel_pos_emb(table, d_model, 2 * t - 1, t - 1, inv_freq);
}

int64_t subsampled_length(int64_t n, bool causal) {
  if (causal) return n / 2 + 1;
  return (n + 2 - 3) / 2 + 1;
}

namespace {

ggml_tensor* valid_mask_input(ggml_context* ctx, const char* name, const ggml_tensor* like) {
  ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, like->ne[1], 1, like->ne[3]);
  ggml_set_input(m);
  return named(m, name);
}

ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return b != nullptr ? ggml_add(ctx, x, channel_vector(ctx, b, 2)) : x;
}

}  // namespace

ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* features,
                              const ConvPolicy& policy, const char* prefix, const char* family_name,
                              PreEncodeValidMasks* masks) {
  const bool causal = policy.causal_subsample;
  const int p = causal ? 0 : 1;
  auto pad = [&](ggml_tensor* x) { return causal ? ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0) : x; };
  auto mask = [&](ggml_tensor* x, const char* name, ggml_tensor** slot) {
    if (masks == nullptr) return x;
    *slot = valid_mask_input(ctx, name, x);
    return ggml_mul(ctx, x, *slot);
  };

  // Bins as the width, frames as the height of a one-channel image
  ggml_tensor* x = name_stage(ggml_cont(ctx, ggml_permute(ctx, features, 1, 0, 2, 3)), prefix, "mel_t");

  // 2.-3. stage 1
  ggml_tensor* image = pad(x);
  ggml_tensor* k0 = to_f32(ctx, view.conv0.w);
  if (view.conv0.b != nullptr && image_conv::takes(k0, view.conv0.b, image, 2, 2, p, p)) {
    // The ReLU in the same pass: the stage before it has no tensor of its own here.
    x = name_stage(image_conv::one_channel(ctx, k0, view.conv0.b, image, 2, 2, p, p, true), prefix, "relu0");
  } else {
    x = conv_2d_f32(ctx, view.conv0.w, image, 2, 2, p, p, 1, 1);
    x = name_stage(add_channel_bias(ctx, x, view.conv0.b), prefix, "conv0");
    x = name_stage(ggml_relu(ctx, x), prefix, "relu0");
  }
  PreEncodeValidMasks unused;
  PreEncodeValidMasks& m = masks != nullptr ? *masks : unused;
  x = mask(x, "pre_encode.valid_mask.s1", &m.s1);

  // 4.-5. stages 2 and 3: depth-wise stride-2, point-wise, ReLU
  struct Stage {
    weights::Affine dw, pw;
    const char *dw_name, *pw_name, *relu_name, *mask_name;
    ggml_tensor** slot;
  };
  const Stage stages[] = {
      {view.dw1, view.pw1, "conv2", "conv3", "relu3", "pre_encode.valid_mask.s2", &m.s2},
      {view.dw2, view.pw2, "conv5", "conv6", "relu6", "pre_encode.valid_mask.s3", &m.s3},
  };
  for (const Stage& s : stages) {
    ggml_tensor* in = pad(x);
    if (policy.direct_dw_subsample) {
      ggml_tensor* k = to_f32(ctx, s.dw.w);
      k = ggml_reshape_4d(ctx, k, k->ne[0], k->ne[1], 1, in->ne[2]);
      x = ggml_conv_2d_dw_direct(ctx, k, in, 2, 2, p, p, 1, 1);
    } else {
      x = conv_2d_dw_f32(ctx, s.dw.w, in, 2, 2, p, p, 1, 1);
    }
    x = name_stage(add_channel_bias(ctx, x, s.dw.b), prefix, s.dw_name);
    x = conv_2d_f32(ctx, s.pw.w, x, 1, 1, 0, 0, 1, 1);
    x = name_stage(add_channel_bias(ctx, x, s.pw.b), prefix, s.pw_name);
    x = name_stage(ggml_relu(ctx, x), prefix, s.relu_name);
    x = mask(x, s.mask_name, s.slot);
  }

  // Flatten [F3, T3, C, B] to [F3 * C, T3, B], feature index = channel * F3 + bin
  const int64_t f3 = x->ne[0], t3 = x->ne[1], c = x->ne[2], batch = x->ne[3];
  if (f3 * c != view.out.w->ne[0]) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
            family_name != nullptr && family_name[0] != '\0' ? family_name : "conformer",
            static_cast<long long>(f3 * c), static_cast<long long>(view.out.w->ne[0]));
    return nullptr;
  }
  x = name_stage(ggml_permute(ctx, x, 0, 2, 1, 3), prefix, "permuted");
  x = name_stage(ggml_cont(ctx, x), prefix, "flat_pre");
  x = name_stage(ggml_reshape_3d(ctx, x, f3 * c, t3, batch), prefix, "flat");

  // Output linear
  x = name_stage(mul_mat_f32acc(ctx, view.out.w, x), prefix, "linear");
  return name_stage(add_opt(ctx, x, view.out.b), prefix, "out");
}

bool start_encoder_graph(ggml_context* ctx, const PreEncodeView& pre, int32_t subsampling_factor, int32_t num_mels,
                         int32_t d_model, int32_t n_layers, int32_t n_frames, const ConvPolicy& policy,
                         const char* family, EncoderStart& out) {
  out = EncoderStart{};
  if (ctx == nullptr || n_frames < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", family,
            static_cast<void*>(ctx), n_frames);
    return false;
  }
  if (subsampling_factor != 8 || num_mels != 128) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", family,
            subsampling_factor, num_mels);
    return false;
  }
  out.mel = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_frames, num_mels), "mel.in");
  ggml_set_input(out.mel);
  debug::mark_tensor_for_dump(out.mel);
  out.pre_encode = build_pre_encode(ctx, pre, out.mel, policy, "enc.pre_encode", family, nullptr);
  if (out.pre_encode == nullptr) return false;
  debug::mark_tensor_for_dump(out.pre_encode);
  if (n_layers > 0) {
    const int64_t t = out.pre_encode->ne[1];
    out.pos = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_model, 2 * t - 1), "pos_emb.in");
    ggml_set_input(out.pos);
  }
  return true;
}

ggml_tensor* build_encoder_layers(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos,
                                  const std::vector<BlockWeights>& blocks, int n_layers, const BlockParams& params,
                                  int mid, EncoderTaps& taps) {
  auto tap = [](ggml_tensor* t, int l) {
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%d.out", l);
    return debug::mark_tensor_for_dump(named(t, name));
  };
  for (int l = 0; l < n_layers && l < static_cast<int>(blocks.size()); ++l) {
    x = build_conformer_block(ctx, x, pos, blocks[static_cast<size_t>(l)].view, params);
    if (x == nullptr) return nullptr;
    if (l == 0) taps.block0 = tap(x, l);
    if (l != 0 && l == mid) taps.block_mid = tap(x, l);
    if (l != 0 && l == n_layers - 1) taps.block_last = tap(x, l);
  }
  return x;
}

ggml_tensor* build_encoder(ggml_context* ctx, const PreEncodeView& pre, const std::vector<BlockWeights>& blocks,
                           const EncoderKeys& k, int32_t num_mels, int32_t n_frames, int32_t flash_kv_type,
                           bool use_flash, const ConvPolicy& policy, int mid, const char* family, EncoderStart& start,
                           EncoderTaps& taps) {
  if (!start_encoder_graph(ctx, pre, k.subsampling_factor, num_mels, k.enc_d_model, k.enc_n_layers, n_frames, policy,
                           family, start)) {
    return nullptr;
  }
  const BlockParams params =
      encoder_block_params(k.enc_d_model, k.enc_n_heads, k.conv_kernel, flash_kv_type, use_flash, policy);
  return build_encoder_layers(ctx, start.pre_encode, start.pos, blocks, k.enc_n_layers, params, mid, taps);
}

void find_block_weights(weights::Finder& f, int layer, int64_t d_model, int64_t d_ff, int64_t n_heads, int64_t kernel,
                        BlockWeights& b, const BlockLookup& lookup) {
  const int64_t D = d_model, F = d_ff, H = n_heads, K = kernel;
  const std::string p = "enc.blocks." + std::to_string(layer) + ".";
  auto bias = [&](const std::string& suffix, int64_t n) { return lookup.biases ? f.f32(p + suffix, {n}) : nullptr; };
  // Finder::linear would require the bias, which only some families have; a
  // convolution's bias has as many entries as its kernel has filters (the last axis).
  auto linear = [&](weights::Affine& a, const std::string& name, int64_t in, int64_t out) {
    a.w = f.matrix(p + name + ".weight", {in, out});
    a.b = bias(name + ".bias", out);
  };
  auto conv = [&](weights::Affine& a, const std::string& name, const std::vector<int64_t>& ne) {
    a.w = f.conv(p + name + ".weight", ne);
    a.b = bias(name + ".bias", ne.back());
  };
  conformer::BlockView& v = b.view;
  f.norm(v.ff1_norm, p + "norm_ff1", D);
  linear(v.ff1_up, "ff1.linear1", D, F);
  linear(v.ff1_down, "ff1.linear2", F, D);
  f.norm(v.attn_norm, p + "norm_attn", D);
  linear(v.q, "attn.linear_q", D, D);
  linear(v.k, "attn.linear_k", D, D);
  linear(v.v, "attn.linear_v", D, D);
  linear(v.out, "attn.linear_out", D, D);
  if (lookup.rel_pos) {
    v.pos_w = f.matrix(p + "attn.linear_pos.weight", {D, D});
    v.pos_bias_u = f.f32(p + "attn.pos_bias_u", {D / H, H});
    v.pos_bias_v = f.f32(p + "attn.pos_bias_v", {D / H, H});
  }
  f.norm(v.conv_norm, p + "norm_conv", D);
  conv(v.conv_pw1, "conv.pointwise1", {1, D, 2 * D});
  conv(v.conv_dw, "conv.depthwise", {K, 1, D});
  conv(v.conv_pw2, "conv.pointwise2", {1, D, D});
  if (lookup.batch_norm) {
    f.norm(b.bn_w, b.bn_b, p + "conv." + lookup.conv_norm, D);
    b.bn_mean = f.f32(p + "conv.bn.running_mean", {D});
    b.bn_var = f.f32(p + "conv.bn.running_var", {D});
  } else {
    f.norm(v.conv_ln, p + "conv." + lookup.conv_norm, D);
  }
  f.norm(v.ff2_norm, p + "norm_ff2", D);
  linear(v.ff2_up, "ff2.linear1", D, F);
  linear(v.ff2_down, "ff2.linear2", F, D);
  f.norm(v.out_norm, p + "norm_out", D);
}

void find_transducer(weights::Finder& f, int64_t d_model, int64_t pred_hidden, int64_t pred_vocab, int n_layers,
                     int64_t joint_hidden, int64_t joint_outputs, TransducerWeights& w) {
  const int64_t H = pred_hidden, J = joint_hidden;
  const auto& F = weights::f32_types();
  const auto& L = weights::matrix_types();
  f.get(w.embed, "pred.embed.weight", L, {H, pred_vocab});
  w.layers.assign(static_cast<size_t>(std::max(n_layers, 0)), {});
  for (int l = 0; l < n_layers && f.ok(); ++l) {
    TransducerWeights::LstmLayer& layer = w.layers[static_cast<size_t>(l)];
    f.layer(layer.wx, "pred.lstm.%d.Wx", l, L, {H, 4 * H});
    f.layer(layer.wh, "pred.lstm.%d.Wh", l, L, {H, 4 * H});
    f.layer(layer.bias, "pred.lstm.%d.bias", l, F, {4 * H});
  }
  f.linear(w.joint_enc, "joint.enc", d_model, J);
  f.linear(w.joint_pred, "joint.pred", H, J);
  f.linear(w.joint_out, "joint.out", J, joint_outputs);
}

void fold_batch_norm_host(const ggml_tensor* gamma, const ggml_tensor* beta, const ggml_tensor* mean,
                          const ggml_tensor* var, size_t n, std::vector<float>& scale, std::vector<float>& shift) {
  const size_t bytes = n * sizeof(float);
  std::vector<float> g(n), b(n), m(n), v(n);
  ggml_backend_tensor_get(gamma, g.data(), 0, bytes);
  ggml_backend_tensor_get(beta, b.data(), 0, bytes);
  ggml_backend_tensor_get(mean, m.data(), 0, bytes);
  ggml_backend_tensor_get(var, v.data(), 0, bytes);
  scale.resize(n);
  shift.resize(n);
  for (size_t c = 0; c < n; ++c) {
    scale[c] = g[c] / std::sqrt(v[c] + 1e-5f);
    shift[c] = std::fma(-m[c], scale[c], b[c]);
  }
}

transcribe_status read_tensor_f32(const ggml_tensor* t, std::vector<float>& out, const char* owner) {
  auto fail = [&](const char* fmt, auto... args) {
    log_msg(TRANSCRIBE_LOG_ERROR, fmt, owner, t->name, args...);
    return TRANSCRIBE_ERR_GGUF;
  };
  const size_t nbytes = ggml_nbytes(t);
  if (nbytes == 0) return fail("%s: tensor \"%s\" has 0 bytes");
  const int64_t nelem = ggml_nelements(t);
  if (nelem < 1) return fail("%s: tensor \"%s\" has nelem=%lld", static_cast<long long>(nelem));
  if (t->buffer == nullptr) return fail("%s: tensor \"%s\" has no backend memory");
  out.resize(static_cast<size_t>(nelem));
  if (t->type == GGML_TYPE_F32) {
    if (nbytes != out.size() * sizeof(float)) {
      return fail("%s: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", nbytes, out.size() * sizeof(float));
    }
    ggml_backend_tensor_get(t, out.data(), 0, nbytes);
    return TRANSCRIBE_OK;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    return fail("%s: tensor \"%s\" type %s has no to_float", ggml_type_name(t->type));
  }
  std::vector<uint8_t> raw(nbytes);
  ggml_backend_tensor_get(t, raw.data(), 0, nbytes);
  traits->to_float(raw.data(), out.data(), nelem);
  return TRANSCRIBE_OK;
}

transcribe_status fold_block_batch_norms(const BackendPlan& plan, std::vector<BlockWeights>& blocks, int64_t d_model,
                                         ggml_context** out_ctx, ggml_backend_buffer_t* out_buf) {
  std::vector<load_common::BatchNormSlot> slots;
  for (BlockWeights& b : blocks) {
    slots.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.view.conv_bn_scale, &b.view.conv_bn_shift});
  }
  return load_common::fold_batch_norms(plan, slots, d_model, out_ctx, out_buf);
}

transcribe_status promote_block_pointwise_to_f32(const BackendPlan& plan, std::vector<BlockWeights>& blocks,
                                                 const char* family, ggml_context** out_ctx,
                                                 ggml_backend_buffer_t* out_buf) {
  std::vector<load_common::ConvPwF32Slot> slots;
  for (BlockWeights& b : blocks) {
    for (ggml_tensor** t : {&b.view.conv_pw1.w, &b.view.conv_pw2.w}) {
      if (*t != nullptr && (*t)->type == GGML_TYPE_F16) slots.push_back({t, *t});
    }
  }
  return load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, slots, family, out_ctx, out_buf);
}

transcribe_status prepare_encoder_blocks(ConformerModel& m, std::vector<BlockWeights>& blocks, int64_t d_model,
                                         const char* family) {
  if (auto s = fold_block_batch_norms(m.plan, blocks, d_model, &m.bn_ctx, &m.bn_buffer)) return s;
  return promote_block_pointwise_to_f32(m.plan, blocks, family, &m.promoted_ctx, &m.promoted_buffer);
}

void find_pre_encode(weights::Finder& f, int64_t channels, int64_t bins, int64_t d_model, PreEncodeView& v) {
  const int64_t C = channels;
  auto conv = [&](weights::Affine& a, const std::string& i, const std::vector<int64_t>& ne) {
    a.w = f.conv("enc.pre_encode.conv." + i + ".weight", ne);
    a.b = f.f32("enc.pre_encode.conv." + i + ".bias", {C});
  };
  conv(v.conv0, "0", {3, 3, 1, C});
  conv(v.dw1, "2", {3, 3, 1, C});
  conv(v.pw1, "3", {1, 1, C, C});
  conv(v.dw2, "5", {3, 3, 1, C});
  conv(v.pw2, "6", {1, 1, C, C});
  f.linear(v.out, "enc.pre_encode.out", C * bins, d_model);
}

void find_encoder(weights::Finder& f, const EncoderKeys& k, int64_t num_mels, PreEncodeView& pre,
                  std::vector<BlockWeights>& blocks) {
  const int64_t bins = k.subsampling_factor > 0 ? num_mels / k.subsampling_factor : 0;
  find_pre_encode(f, k.subsampling_channels, bins, k.enc_d_model, pre);
  blocks.assign(static_cast<size_t>(std::max(k.enc_n_layers, 0)), {});
  for (int l = 0; l < k.enc_n_layers && f.ok(); ++l) {
    find_block_weights(f, l, k.enc_d_model, k.enc_d_ff, k.enc_n_heads, k.conv_kernel, blocks[static_cast<size_t>(l)]);
  }
}

}  // namespace transcribe::conformer
