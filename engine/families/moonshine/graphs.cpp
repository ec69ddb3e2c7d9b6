#include "engine/families/moonshine/graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/core/avx2_exact.h"
#include "engine/core/conformer.h"
#include "engine/core/conformer_decoder.h"
#include "engine/core/exact_attention.h"
#include "engine/core/exact_gelu.h"
#include "engine/core/graph_args.h"
#include "engine/core/host_tensor.h"
#include "engine/core/layer_norm.h"
#include "engine/core/log.h"
#include "engine/core/q8_matvec.h"
#include "engine/core/q8_gemm.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/moonshine/group_norm.h"
#include "engine/families/moonshine/sample_conv.h"
#include "ggml-backend.h"

namespace transcribe::moonshine {

using conformer::mul_mat_f32acc;
using conformer::named;
using debug::mark_tensor_for_dump;

int32_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples) {
  const auto& k = hp.conv_kernel_sizes;
  const auto& s = hp.conv_strides;
  if (k.size() < 3 || s.size() < 3) return 0;
  int64_t t = n_samples;
  for (size_t i = 0; i < 3; ++i) {
    if (t < k[i]) return 0;
    t = s[i] > 0 ? (t - k[i]) / s[i] + 1 : 1;
  }
  return t > INT32_MAX ? 0 : static_cast<int32_t>(t);
}

namespace {

using host_tensor::host_f32;

// A decoder's product: one column against a Q8_0 matrix (a step's every projection) on
// the kernel that takes four rows a pass, ggml's floats bit for bit; anything else as the
// encoder's products go.
ggml_tensor* dec_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  return q8_matvec::takes(w, x) ? q8_matvec::product(ctx, w, x) : mul_mat_f32acc(ctx, w, x);
}

// The index of the largest logit of one column, the head's product fused with it where the
// kernel takes it.
ggml_tensor* head_argmax(ggml_context* ctx, ggml_tensor* head, ggml_tensor* x) {
  if (q8_matvec::takes(head, x)) return q8_matvec::argmax_of_product(ctx, head, x);
  return ggml_argmax(ctx, mul_mat_f32acc(ctx, head, x));
}

using Product = ggml_tensor* (*)(ggml_context*, ggml_tensor*, ggml_tensor*);

// A product over many frames (the encoder's, and the cross keys' and values' from its
// output) on our Q8_0 kernel where it takes the operands: ggml's floats, faster.
ggml_tensor* frames_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  if (q8_gemm::takes(w, x)) return q8_gemm::product(ctx, w, x);
  return mul_mat_f32acc(ctx, w, x);
}

// The stacks' layer norms (a weight, no bias) in one node each where the pass gives
// ggml's floats bit for bit: it sums the squares as ggml's AVX2 build does, not as its
// AVX-512 build does, and the texts move with a last bit of the encoder.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  constexpr float kEps = 1e-5f;
  if (weight == nullptr || !avx2_exact::ggml_build_matches()) return conformer::layer_norm(ctx, x, weight, bias);
  return transcribe::layer_norm::normalized(ctx, x, weight, bias, kEps);
}

HeadDims enc_dims(const MoonshineHParams& hp) {
  return head_dims(hp.enc.d_model, hp.enc.n_heads, hp.pad_head_dim_to_multiple_of, hp.partial_rotary_factor);
}
HeadDims dec_dims(const MoonshineHParams& hp) {
  return head_dims(hp.dec.d_model, hp.dec.n_heads, hp.pad_head_dim_to_multiple_of, hp.partial_rotary_factor);
}

// Rotary positions on [head_dim, heads, T]: adjacent pairs of the first rot_dims
// dimensions of every head turn with the position; the rest pass unchanged.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* pos, const HeadDims& hd, float theta) {
  if (hd.rot_dims < 2) return t;
  return ggml_rope_ext(ctx, t, pos, nullptr, hd.rot_dims, GGML_ROPE_TYPE_NORMAL, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f,
                       1.0f);
}

// Zero-pads ne0 of a head tensor to the padded width (F32, as padding needs). Without
// padding the tensor is used as it lies: attention reads strided views, and a copy here
// would move the whole key/value cache at every decode step.
ggml_tensor* pad_head(ggml_context* ctx, ggml_tensor* t, const HeadDims& hd) {
  if (hd.padded_head_dim <= hd.head_dim) return t;
  ggml_tensor* f = t->type == GGML_TYPE_F32 ? ggml_cont(ctx, t) : ggml_cast(ctx, t, GGML_TYPE_F32);
  return ggml_pad(ctx, f, hd.padded_head_dim - hd.head_dim, 0, 0, 0);
}

// [d, T] projections → [hd, h, T] heads.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, const HeadDims& hd, int64_t h,
                   Product product = mul_mat_f32acc) {
  ggml_tensor* y = product(ctx, w, x);
  return ggml_reshape_3d(ctx, y, hd.head_dim, h, y->ne[1]);
}

// [hd, h, T] → [hd, T, h] (a view; attend makes it contiguous).
ggml_tensor* by_head(ggml_context* ctx, ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); }

// How every self-attention of both stacks starts: x pre-normed, then rotary queries and
// keys and plain values at positions `pos`, each [hd, h, T].
struct SelfQkv {
  ggml_tensor* q;
  ggml_tensor* k;
  ggml_tensor* v;
};
SelfQkv rotary_qkv(ggml_context* ctx, ggml_tensor* x, const MoonshineAttention& at, ggml_tensor* pos,
                   const HeadDims& hd, int64_t h, float theta, Product product = mul_mat_f32acc) {
  ggml_tensor* n = layer_norm(ctx, x, at.norm, nullptr);
  return {rope(ctx, heads(ctx, at.q, n, hd, h, product), pos, hd, theta),
          rope(ctx, heads(ctx, at.k, n, hd, h, product), pos, hd, theta), heads(ctx, at.v, n, hd, h, product)};
}

// The query, key and value weights as one matrix [d, 3d] where they lie one after another
// in one host buffer (the converter writes them so, and the loader keeps the file's
// order): one product and one quantised copy of x instead of three, and two fewer graph
// nodes. Each output row's sum is the kernel's own whichever rows stand beside it.
ggml_tensor* adjacent_qkv(ggml_context* ctx, const MoonshineAttention& at) {
  ggml_tensor* q = at.q;
  ggml_tensor* k = at.k;
  ggml_tensor* v = at.v;
  if (q == nullptr || k == nullptr || v == nullptr || q->data == nullptr || q->buffer == nullptr) return nullptr;
  if (k->type != q->type || v->type != q->type || k->ne[0] != q->ne[0] || v->ne[0] != q->ne[0]) return nullptr;
  if (k->buffer != q->buffer || v->buffer != q->buffer || !ggml_backend_buffer_is_host(q->buffer)) return nullptr;
  for (const ggml_tensor* t : {q, k, v}) {
    if (!ggml_is_contiguous(t) || t->ne[2] != 1 || t->ne[3] != 1) return nullptr;
  }
  const auto* at_q = static_cast<const char*>(q->data);
  if (k->data != at_q + ggml_nbytes(q) || v->data != static_cast<const char*>(k->data) + ggml_nbytes(k)) return nullptr;
  ggml_tensor* w = ggml_new_tensor_2d(ctx, q->type, q->ne[0], q->ne[1] + k->ne[1] + v->ne[1]);
  w->data = q->data;
  w->buffer = q->buffer;
  return w;
}

// The encoder's self-attention start: rotary_qkv's through one product where the weights
// allow it, the heads read as views of its rows.
SelfQkv rotary_qkv_fused(ggml_context* ctx, ggml_tensor* x, const MoonshineAttention& at, ggml_tensor* pos,
                         const HeadDims& hd, int64_t h, float theta, Product product = mul_mat_f32acc) {
  ggml_tensor* w = adjacent_qkv(ctx, at);
  if (w == nullptr) return rotary_qkv(ctx, x, at, pos, hd, h, theta, product);
  ggml_tensor* y = product(ctx, w, layer_norm(ctx, x, at.norm, nullptr));  // [3d, T]
  const size_t es = ggml_element_size(y);
  const size_t head_row = static_cast<size_t>(hd.head_dim) * es;
  auto part = [&](ggml_tensor* t, int64_t heads, size_t row, size_t offset) {
    return ggml_view_3d(ctx, t, hd.head_dim, heads, t->ne[t == y ? 1 : 2], head_row, row, offset);
  };
  // The queries' and keys' heads side by side turn in one rotary pass: each head and
  // position turns alone.
  if (at.q->ne[1] != h * hd.head_dim || at.k->ne[1] != at.q->ne[1]) {
    return rotary_qkv(ctx, x, at, pos, hd, h, theta, product);
  }
  ggml_tensor* qk = rope(ctx, part(y, 2 * h, y->nb[1], 0), pos, hd, theta);  // [hd, 2h, T]
  return {part(qk, h, qk->nb[2], 0), part(qk, h, qk->nb[2], static_cast<size_t>(h) * qk->nb[1]),
          part(y, h, y->nb[1], static_cast<size_t>(2 * h * hd.head_dim) * es)};
}

// Keys or values of layer `slab` as [hd, len, h, B]: rows d wide, sequences `rows` rows apart.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* t, const HeadDims& hd, int64_t h, int64_t len, int64_t b,
                         int64_t rows, size_t offset_rows) {
  const size_t es = ggml_element_size(t);
  const size_t row = static_cast<size_t>(hd.head_dim * h) * es;
  return ggml_view_4d(ctx, t, hd.head_dim, len, h, b, row, static_cast<size_t>(hd.head_dim) * es,
                      static_cast<size_t>(rows) * row, offset_rows * row);
}

// One stem convolution over channel-major frames [C_in, T] → [C_out, T'] with bias and
// exact GELU. The kernel is the product's first operand: its channels are whole 16s, so
// ggml's blocked kernel takes every clip length (it needs the first operand's rows in
// whole 4s, which the frames give for one length in four), and the product comes out
// channel-major.
ggml_tensor* stem_conv(ggml_context* ctx, ggml_tensor* x_ct, const weights::Affine& conv, int stride) {
  ggml_tensor* cols = stem_columns(ctx, x_ct, conv.w, stride);  // [K C_in, T']
  ggml_tensor* k = ggml_reshape_2d(ctx, conv.w, conv.w->ne[0] * conv.w->ne[1], conv.w->ne[2]);
  ggml_tensor* y = mul_mat_f32acc(ctx, k, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]));  // [C_out, T']
  return exact_gelu::gelu_erf_biased(ctx, y, conv.b);
}

// attend() with the choice of flash kernel: `exact_kernel` (the encoder's self-attention
// and the decoder's cross-attention, neither masked) takes exact_attention's, which gives
// ggml's floats bit for bit several times faster; the decoder's masked self-attention
// and the masked batched paths keep ggml's operation.
ggml_tensor* attend_with(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                         const HeadDims& hd, bool flash, bool exact_kernel) {
  // Flash attention takes any width, and zero padding adds nothing to its sums, so it
  // reads the heads unpadded (in F32, as padding would have made them); the padding and
  // the copies it takes serve the two products of the plain form.
  const HeadDims used = flash ? HeadDims{hd.head_dim, hd.head_dim, hd.rot_dims} : hd;
  auto f32 = [ctx](ggml_tensor* t) { return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32); };
  if (flash && hd.padded_head_dim > hd.head_dim) {
    k = f32(k);
    v = f32(v);
  }
  q = pad_head(ctx, q, used);
  k = pad_head(ctx, k, used);
  v = pad_head(ctx, v, used);
  // The scale belongs to the true width; padding adds only zeros to every dot product.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd.head_dim));
  ggml_tensor* out = flash && exact_kernel && mask == nullptr
                         ? exact_attention::flash_attn(ctx, q, k, v, scale)
                         : conformer::attention_heads(ctx, q, k, v, mask, scale, flash);  // [pw, h, Tq, B]
  if (used.padded_head_dim > used.head_dim) {
    out = ggml_view_4d(ctx, out, hd.head_dim, out->ne[1], out->ne[2], out->ne[3], out->nb[1], out->nb[2],
                       out->nb[3], 0);
  }
  // Flash attention's result is already contiguous: a copy would only cost a node.
  if (!ggml_is_contiguous(out)) out = ggml_cont(ctx, out);
  return ggml_reshape_3d(ctx, out, out->ne[0] * out->ne[1], out->ne[2], out->ne[3]);
}

}  // namespace

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HeadDims& hd, bool flash) {
  return attend_with(ctx, q, k, v, mask, hd, flash, false);
}

namespace {

// ggml_add(x, ggml_add(y, bias)) for F32 x and y of one shape in host memory and a bias of
// one value per column: a layer's last bias and its residual in one pass, each addition
// rounded as ggml's own.
void add_bias_residual(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* x = dst->src[0];
  const auto* b = static_cast<const float*>(dst->src[2]->data);
  const int64_t width = x->ne[0];
  const int64_t rows = ggml_nelements(x) / width;
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const float* xr = static_cast<const float*>(x->data) + r * width;
    const float* yr = static_cast<const float*>(dst->src[1]->data) + r * width;
    float* out = static_cast<float*>(dst->data) + r * width;
    for (int64_t i = 0; i < width; ++i) out[i] = xr[i] + (yr[i] + b[i]);
  }
}

ggml_tensor* add_biased(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* bias) {
  if (bias == nullptr) return ggml_add(ctx, x, y);
  if (!host_f32(x) || !host_f32(y) || !host_f32(bias) || !ggml_are_same_shape(x, y) || bias->ne[0] != x->ne[0] ||
      ggml_nelements(bias) != bias->ne[0]) {
    return ggml_add(ctx, x, ggml_add(ctx, y, bias));
  }
  ggml_tensor* args[] = {x, y, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, add_bias_residual,
                        GGML_N_TASKS_MAX, nullptr);
}

// ggml_cont(ggml_transpose(x)) of an F32 matrix [a, b] in host memory, optionally with
// the C library's tanhf of every value as ggml_tanh takes it: ggml copies a transposed
// view one float (one memcpy) at a time; here tiles of 16 x 16 go through the caches.
constexpr int64_t kTile = 16;

void transpose_tiles(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const bool tanh_too = userdata != nullptr;
  const int64_t a = x->ne[0], b = x->ne[1];  // dst is [b, a]
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  const int64_t tiles = (a + kTile - 1) / kTile;  // rows of dst, a tile of them each
  for (int64_t t = tiles * ith / nth; t < tiles * (ith + 1) / nth; ++t) {
    const int64_t i0 = t * kTile, i1 = std::min(a, i0 + kTile);
    for (int64_t j0 = 0; j0 < b; j0 += kTile) {
      const int64_t j1 = std::min(b, j0 + kTile);
      for (int64_t i = i0; i < i1; ++i) {
        for (int64_t j = j0; j < j1; ++j) {
          const float v = in[j * a + i];
          out[i * b + j] = tanh_too ? std::tanh(v) : v;
        }
      }
    }
  }
}

ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* x, bool tanh_too) {
  if (!host_f32(x) || x->ne[2] != 1 || x->ne[3] != 1) {
    return ggml_cont(ctx, ggml_transpose(ctx, tanh_too ? ggml_tanh(ctx, x) : x));
  }
  ggml_tensor* args[] = {x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], 1, 1, args, 1, transpose_tiles, GGML_N_TASKS_MAX,
                        tanh_too ? reinterpret_cast<void*>(uintptr_t{1}) : nullptr);
}

// stem_columns' rows: output frame t's row holds, channel after channel, the channel's
// values at the kernel's taps (frames t * stride + tap), read from channel-major frames.
// Each thread writes whole rows of its own.
void frame_columns(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const int64_t channels = x->ne[0];
  const int64_t taps = dst->ne[0] / channels;
  const auto stride = static_cast<int64_t>(reinterpret_cast<uintptr_t>(userdata));
  const int64_t frames = dst->ne[1];
  for (int64_t t = frames * ith / nth; t < frames * (ith + 1) / nth; ++t) {
    float* row = static_cast<float*>(dst->data) + t * dst->ne[0];
    const float* first = static_cast<const float*>(x->data) + t * stride * channels;
    for (int64_t tap = 0; tap < taps; ++tap) {
      const float* frame = first + tap * channels;
      for (int64_t c = 0; c < channels; ++c) row[c * taps + tap] = frame[c];
    }
  }
}

}  // namespace

ggml_tensor* stem_columns(ggml_context* ctx, ggml_tensor* x_ct, ggml_tensor* kernel, int stride) {
  const int64_t taps = kernel->ne[0];
  if (!host_f32(x_ct) || kernel->type != GGML_TYPE_F32 || x_ct->ne[2] != 1 || x_ct->ne[3] != 1 ||
      kernel->ne[1] != x_ct->ne[0] || stride < 1 || x_ct->ne[1] < taps) {
    ggml_tensor* cols = ggml_im2col(ctx, kernel, transposed(ctx, x_ct, false), stride, 0, 0, 0, 1, 0, false,
                                    kernel->type);  // [K C_in, T', 1]
    return ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]);
  }
  const int64_t frames = (x_ct->ne[1] - taps) / stride + 1;
  ggml_tensor* args[] = {x_ct};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, taps * x_ct->ne[0], frames, 1, 1, args, 1, frame_columns,
                        GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(stride)));
}

ggml_tensor* add_encoder_ffn(ggml_context* ctx, ggml_tensor* x, const MoonshineEncBlock& b) {
  ggml_tensor* n = layer_norm(ctx, x, b.norm_ffn, nullptr);
  // fc1's bias rides in the GELU's pass, fc2's with the residual.
  ggml_tensor* h = exact_gelu::gelu_erf_biased(ctx, frames_product(ctx, b.fc1.w, n), b.fc1.b);
  return add_biased(ctx, x, frames_product(ctx, b.fc2.w, h), b.fc2.b);
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                 int n_samples, bool flash) {
  EncoderBuild r;
  if (!graph_args_ok(ctx, "moonshine encoder", "n_samples", n_samples)) return r;
  const int32_t t_enc = encoder_frames(hp, n_samples);
  if (t_enc <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
    return r;
  }
  const auto& s = hp.conv_strides;
  r.t_enc = t_enc;
  r.audio = mark_tensor_for_dump(named(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in"));
  ggml_set_input(r.audio);
  r.pos = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.pos_ids");
  ggml_set_input(r.pos);

  ggml_tensor* x = sample_conv(ctx, w.conv0_w, ggml_reshape_2d(ctx, r.audio, n_samples, 1), s[0]);
  x = transposed(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), true);  // tanh of [T1, c0] as [c0, T1]
  r.conv1 = mark_tensor_for_dump(named(x, "enc.conv1.out"));
  x = group_norm_affine(ctx, x, w.norm.w, w.norm.b, hp.groupnorm_eps);  // one group, as the loader requires
  r.groupnorm = mark_tensor_for_dump(named(x, "enc.groupnorm.out"));
  x = stem_conv(ctx, x, w.conv1, s[1]);
  r.conv2 = mark_tensor_for_dump(named(x, "enc.conv2.out"));
  x = stem_conv(ctx, x, w.conv2, s[2]);
  r.conv3 = mark_tensor_for_dump(named(x, "enc.conv3.out"));

  const HeadDims hd = enc_dims(hp);
  const int64_t h = hp.enc.n_heads;
  for (int l = 0; l < hp.enc.n_layers; ++l) {
    const MoonshineEncBlock& b = w.enc[static_cast<size_t>(l)];
    const auto [q, k, v] = rotary_qkv_fused(ctx, x, b.attn, r.pos, hd, h, hp.rope_theta, frames_product);
    ggml_tensor* a = attend_with(ctx, by_head(ctx, q), by_head(ctx, k), by_head(ctx, v), nullptr, hd, flash, true);
    x = ggml_add(ctx, x, frames_product(ctx, b.attn.out, ggml_reshape_2d(ctx, a, a->ne[0], a->ne[1])));
    x = add_encoder_ffn(ctx, x, b);
    r.blocks.push_back(mark_tensor_for_dump(ggml_format_name(x, "enc.block.%d.out", l)));
  }
  x = named(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
  r.out = mark_tensor_for_dump(x);
  r.graph = seq2seq::output_graph(ctx, r.out, 8192, "moonshine encoder");
  return r;
}

namespace {

// The encoder's frames for every layer's cross key and value products. Where those
// weights are all Q8_0 in host memory (the CPU computes them), the frames are quantised
// once, as each product's own quantisation of its F32 input would give them block by
// block, and the products read them as they are; otherwise the frames stay F32.
ggml_tensor* quantised_once(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                            const MoonshineKvCache& cache, ggml_tensor* frames) {
  auto on_host = [](const ggml_tensor* t) {
    return t != nullptr && t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer);
  };
  if (!on_host(cache.k_cross) || !on_host(cache.v_cross) || frames->ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) != 0) {
    return frames;
  }
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    const MoonshineDecBlock& b = w.dec[static_cast<size_t>(l)];
    for (const ggml_tensor* wt : {b.cross.k, b.cross.v}) {
      if (!on_host(wt) || wt->type != GGML_TYPE_Q8_0 || wt->ne[0] != frames->ne[0]) return frames;
    }
  }
  return ggml_cpy(ctx, frames, ggml_new_tensor(ctx, GGML_TYPE_Q8_0, GGML_MAX_DIMS, frames->ne));
}

// Projects enc_in (named "dec.encoder_out", `rows` frames) into every layer's cross keys
// and values, each layer of the cache holding those `rows` rows.
CrossKvBuild cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                            const MoonshineKvCache& cache, ggml_tensor* enc_in, int64_t rows, size_t nodes,
                            const char* who) {
  CrossKvBuild r;
  r.enc_in = named(enc_in, "dec.encoder_out");
  ggml_set_input(r.enc_in);
  ggml_cgraph* gf = seq2seq::new_graph(ctx, nodes, who);
  if (gf == nullptr) return r;
  ggml_tensor* in = quantised_once(ctx, w, hp, cache, r.enc_in);
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    const MoonshineDecBlock& b = w.dec[static_cast<size_t>(l)];
    for (auto [wt, dst] : {std::pair{b.cross.k, cache.k_cross}, std::pair{b.cross.v, cache.v_cross}}) {
      seq2seq::copy_rows(ctx, gf, dst, hp.dec.d_model, rows, l, 0, frames_product(ctx, wt, in), rows);
    }
  }
  r.graph = gf;
  return r;
}

}  // namespace

CrossKvBuild build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                  const MoonshineKvCache& cache, int t_enc) {
  if (!graph_args_ok(ctx, "moonshine cross_kv", "T_enc", t_enc)) return {};
  ggml_tensor* enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec.d_model, t_enc);
  return cross_kv_graph(ctx, w, hp, cache, enc_in, t_enc, 4096, "moonshine cross_kv");
}

ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const MoonshineKvCache& cache,
                              const MoonshineAttention& cross, const MoonshineHParams& hp, int layer, int t_enc,
                              bool flash) {
  const HeadDims hd = dec_dims(hp);
  const int64_t h = hp.dec.n_heads;
  ggml_tensor* q = by_head(ctx, heads(ctx, cross.q, x, hd, h, dec_product));
  const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(t_enc);
  ggml_tensor* k = cache_heads(ctx, cache.k_cross, hd, h, t_enc, 1, t_enc, off);
  ggml_tensor* v = cache_heads(ctx, cache.v_cross, hd, h, t_enc, 1, t_enc, off);
  ggml_tensor* a = attend_with(ctx, q, k, v, nullptr, hd, flash, true);
  return dec_product(ctx, cross.out, ggml_reshape_2d(ctx, a, a->ne[0], a->ne[1]));
}

namespace {

// x plus fc2(SiLU(gate) × value) + bias over the normalised n, with value the first and
// gate the second half of fc1; fc2's bias rides with the residual.
ggml_tensor* add_decoder_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* n, const MoonshineDecBlock& b,
                             int ffn_dim) {
  ggml_tensor* h = dec_product(ctx, b.fc1.w, n);  // [2F, T, ...]
  if (b.fc1.b != nullptr) h = ggml_add(ctx, h, b.fc1.b);
  const size_t half = static_cast<size_t>(ffn_dim) * ggml_element_size(h);
  ggml_tensor* value = ggml_view_3d(ctx, h, ffn_dim, h->ne[1], h->ne[2], h->nb[1], h->nb[2], 0);
  ggml_tensor* gate = ggml_view_3d(ctx, h, ffn_dim, h->ne[1], h->ne[2], h->nb[1], h->nb[2], half);
  // One pass over the halves as they lie: each value is SiLU(gate) rounded, times the
  // value, as the separate SiLU and product round it.
  ggml_tensor* y = ggml_swiglu_split(ctx, gate, value);
  if (n->ne[2] == 1) y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  return add_biased(ctx, x, dec_product(ctx, b.fc2.w, y), b.fc2.b);
}

// The decoder layers shared by the one-sequence graphs. `write` stores the layer's new
// keys and values and returns the self-attention key and value views that attend
// over the cache (after those writes).
struct SelfKv {
  ggml_tensor* k;
  ggml_tensor* v;
};

template <class Write>
ggml_tensor* decoder_layers(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const MoonshineWeights& w,
                            const MoonshineHParams& hp, const MoonshineKvCache& cache, ggml_tensor* pos,
                            ggml_tensor* self_mask, int t_enc, bool flash, Write write,
                            std::vector<ggml_tensor*>* blocks) {
  const HeadDims hd = dec_dims(hp);
  const int64_t h = hp.dec.n_heads;
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    const MoonshineDecBlock& b = w.dec[static_cast<size_t>(l)];
    // One token's keys and values lie whole in the fused product's row, as the cache
    // writes take them; several tokens' would be strided views.
    const auto [q, k, v] = x->ne[1] == 1 ? rotary_qkv_fused(ctx, x, b.self, pos, hd, h, hp.rope_theta, dec_product)
                                         : rotary_qkv(ctx, x, b.self, pos, hd, h, hp.rope_theta);
    const SelfKv kv = write(gf, l, k, v);
    ggml_tensor* a = attend(ctx, by_head(ctx, q), kv.k, kv.v, self_mask, hd, flash);
    x = ggml_add(ctx, x, dec_product(ctx, b.self.out, ggml_reshape_2d(ctx, a, a->ne[0], a->ne[1])));
    ggml_tensor* n = layer_norm(ctx, x, b.cross.norm, nullptr);
    x = ggml_add(ctx, x, mha_cross_cached(ctx, n, cache, b.cross, hp, l, t_enc, flash));
    n = layer_norm(ctx, x, b.norm_ffn, nullptr);
    x = add_decoder_ffn(ctx, x, n, b, hp.dec.ffn_dim);
    ggml_format_name(x, "dec.block.%d.out", l);
    if (blocks != nullptr) blocks->push_back(mark_tensor_for_dump(x));
  }
  return x;
}

}  // namespace

DecoderBuild build_decoder_graph_kv(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    const MoonshineKvCache& cache, int n_tokens, int n_past, int t_enc,
                                    bool argmax_only, bool flash) {
  DecoderBuild r;
  if (!seq2seq::decoder_args_ok(ctx, "moonshine", n_tokens, t_enc)) return r;
  const int n_kv = n_past + n_tokens;
  if (n_kv > cache.n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "moonshine decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
    return r;
  }
  const bool first = n_past == 0;
  r.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  r.pos = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  ggml_set_input(r.token_ids);
  ggml_set_input(r.pos);
  ggml_tensor* mask = nullptr;
  if (n_tokens >= 2) {
    r.causal_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
    ggml_set_input(r.causal_mask);
    mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
  }
  ggml_tensor* x = named(ggml_get_rows(ctx, w.token_embd, r.token_ids), "dec.token_emb");
  ggml_tensor* sum = named(ggml_scale(ctx, x, 1.0f), "dec.embed_sum");
  if (first) {
    r.token_emb = mark_tensor_for_dump(x);
    r.embed_sum = mark_tensor_for_dump(sum);
  }
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 8192, "moonshine decoder_kv");
  if (gf == nullptr) return r;
  const HeadDims hd = dec_dims(hp);
  const int64_t d = hp.dec.d_model, h = hp.dec.n_heads;
  auto write = [&](ggml_cgraph* g, int l, ggml_tensor* k, ggml_tensor* v) {
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      seq2seq::copy_rows(ctx, g, dst, d, cache.n_ctx, l, n_past, src, n_tokens);
    }
    const size_t layer_rows = static_cast<size_t>(l) * static_cast<size_t>(cache.n_ctx);
    return SelfKv{cache_heads(ctx, cache.k_self, hd, h, n_kv, 1, cache.n_ctx, layer_rows),
                  cache_heads(ctx, cache.v_self, hd, h, n_kv, 1, cache.n_ctx, layer_rows)};
  };
  x = decoder_layers(ctx, gf, sum, w, hp, cache, r.pos, mask, t_enc, flash, write, first ? &r.blocks : nullptr);
  x = named(layer_norm(ctx, x, w.dec_final_norm, nullptr), "dec.out_before_head");
  ggml_tensor* logits = named(dec_product(ctx, w.head(), x), "dec.logits_raw");
  if (first) {
    r.before_head = mark_tensor_for_dump(x);
    r.logits_raw = mark_tensor_for_dump(logits);
  }
  if (argmax_only) {
    r.out = logits;
    ggml_tensor* last = logits;
    if (n_tokens > 1) {
      last = ggml_cont(ctx, ggml_view_1d(ctx, logits, logits->ne[0], (n_tokens - 1) * logits->nb[1]));
    }
    r.argmax = named(ggml_argmax(ctx, last), "dec.argmax");
    ggml_set_output(r.argmax);
    ggml_set_output(r.out);
    ggml_build_forward_expand(gf, r.argmax);
  } else {
    r.out = named(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
    if (first) r.logits = mark_tensor_for_dump(r.out);
    ggml_set_output(r.out);
    ggml_build_forward_expand(gf, r.out);
  }
  r.graph = gf;
  return r;
}

StepBuild build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                           const MoonshineKvCache& cache, int max_n_kv, int t_enc, bool flash) {
  StepBuild r;
  if (!seq2seq::make_step_inputs(ctx, "moonshine", max_n_kv, t_enc, cache.n_ctx, r)) return r;
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 8192, "moonshine step");
  if (gf == nullptr) return r;
  const HeadDims hd = dec_dims(hp);
  const int64_t d = hp.dec.d_model, h = hp.dec.n_heads;
  auto write = [&](ggml_cgraph* g, int l, ggml_tensor* k, ggml_tensor* v) {
    ggml_tensor* out[2];
    int i = 0;
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      ggml_tensor* set =
          seq2seq::scatter_row(ctx, g, dst, d, cache.n_ctx, l, ggml_reshape_2d(ctx, src, d, 1), r.kv_idx);
      // Reading through the write orders the attention after it.
      out[i++] = cache_heads(ctx, set, hd, h, max_n_kv, 1, cache.n_ctx, 0);
    }
    return SelfKv{out[0], out[1]};
  };
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, r.token_id);
  x = decoder_layers(ctx, gf, x, w, hp, cache, r.pos_id, r.mask, t_enc, flash, write, nullptr);
  x = layer_norm(ctx, x, w.dec_final_norm, nullptr);
  r.argmax = named(head_argmax(ctx, w.head(), x), "step.argmax");
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(gf, r.argmax);
  r.n_kv = max_n_kv;
  r.graph = gf;
  return r;
}

CrossKvBuild build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          const MoonshineKvCache& cache, int t_max, int n) {
  if (ctx == nullptr || t_max <= 0 || n <= 0) return {};
  // Each layer holds every utterance's t_max rows, utterance after utterance.
  ggml_tensor* enc_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.dec.d_model, t_max, n);
  return cross_kv_graph(ctx, w, hp, cache, enc_in, int64_t{t_max} * n, 8192, nullptr);
}

StepBuildBatched build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          const MoonshineKvCache& cache, int max_n_kv, int t_max, int n, bool flash) {
  StepBuildBatched r;
  if (!seq2seq::make_batched_step_inputs(ctx, "moonshine", max_n_kv, t_max, n, flash, r)) return r;
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 16384, nullptr);
  if (gf == nullptr) return r;

  const HeadDims hd = dec_dims(hp);
  const int64_t d = hp.dec.d_model, h = hp.dec.n_heads;
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, r.token_ids);  // [d, n]
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    const MoonshineDecBlock& b = w.dec[static_cast<size_t>(l)];
    const auto [q, k, v] = rotary_qkv(ctx, x, b.self, r.pos_ids, hd, h, hp.rope_theta);  // each [hd, h, n]
    ggml_tensor* kv[2];
    int i = 0;
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      ggml_tensor* set = seq2seq::scatter_rows(ctx, gf, dst, d, cache.n_ctx, n, l, src, r.kv_idx);
      kv[i++] = cache_heads(ctx, set, hd, h, max_n_kv, n, cache.n_ctx, 0);
    }
    // q as [hd, 1, h, n]: one query per sequence.
    ggml_tensor* q4 = ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd.head_dim, h, 1, n), 0, 2, 1, 3);
    ggml_tensor* a = attend(ctx, q4, kv[0], kv[1], r.self_mask, hd, true);  // [d, 1, n]
    x = ggml_add(ctx, x, mul_mat_f32acc(ctx, b.self.out, ggml_reshape_2d(ctx, a, d, n)));

    ggml_tensor* nrm = layer_norm(ctx, x, b.cross.norm, nullptr);
    ggml_tensor* cq = heads(ctx, b.cross.q, nrm, hd, h);
    cq = ggml_permute(ctx, ggml_reshape_4d(ctx, cq, hd.head_dim, h, 1, n), 0, 2, 1, 3);
    const size_t off = static_cast<size_t>(l) * n * static_cast<size_t>(t_max);
    ggml_tensor* ck = cache_heads(ctx, cache.k_cross, hd, h, t_max, n, t_max, off);
    ggml_tensor* cv = cache_heads(ctx, cache.v_cross, hd, h, t_max, n, t_max, off);
    a = attend(ctx, cq, ck, cv, r.cross_mask, hd, true);
    x = ggml_add(ctx, x, mul_mat_f32acc(ctx, b.cross.out, ggml_reshape_2d(ctx, a, d, n)));

    nrm = layer_norm(ctx, x, b.norm_ffn, nullptr);
    x = add_decoder_ffn(ctx, x, nrm, b, hp.dec.ffn_dim);
  }
  x = layer_norm(ctx, x, w.dec_final_norm, nullptr);
  r.argmax = named(ggml_argmax(ctx, mul_mat_f32acc(ctx, w.head(), x)), "step.argmax");
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(gf, r.argmax);
  r.graph = gf;
  return r;
}

}  // namespace transcribe::moonshine
