#include "engine/families/granite/graphs.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::granite {

using audio_lm::input;
using audio_lm::tap;
using conformer::linear;
using conformer::mul_mat_f32acc;

ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, const weights::Affine& norm, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), norm.w), norm.b);
}

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

namespace {

// ---- language model ----

struct Shape {
  int64_t hd, nh, nkv, n, S;
  int64_t row() const { return hd * nkv; }
};

// The rows of every sequence's slab of one layer: [row, n_ctx, S].
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* t, const Shape& s, int64_t slab0, int64_t n_ctx) {
  const size_t es = ggml_element_size(t);
  const size_t slab = static_cast<size_t>(n_ctx * s.row()) * es;
  return ggml_view_3d(ctx, t, s.row(), n_ctx, s.S, s.row() * es, slab, static_cast<size_t>(slab0) * slab);
}

// Positions 0 … kv_len − 1 of every sequence's slab, [hd, kv_len, nkv, S].
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* t, const Shape& s, int64_t kv_len, int64_t slab0,
                        int64_t n_ctx) {
  const size_t es = ggml_element_size(t);
  const size_t slab = static_cast<size_t>(n_ctx * s.row()) * es;
  return ggml_view_4d(ctx, t, s.hd, kv_len, s.nkv, s.S, s.row() * es, s.hd * es, slab,
                      static_cast<size_t>(slab0) * slab);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, const GraniteHParams& hp, const Shape& s,
                  int64_t heads) {
  // One position per token of every sequence, or one list shared by all sequences.
  ggml_tensor* r = positions->ne[0] == s.n * s.S ? ggml_reshape_3d(ctx, t, s.hd, heads, s.n * s.S)
                                                  : ggml_reshape_4d(ctx, t, s.hd, heads, s.n, s.S);
  r = ggml_rope_ext(ctx, r, positions, nullptr, static_cast<int>(s.hd), GGML_ROPE_TYPE_NEOX, hp.lm.max_positions,
                    hp.lm.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  return ggml_reshape_4d(ctx, r, s.hd, heads, s.n, s.S);
}

struct LayerIo {
  const causal_lm::KvCache* cache = nullptr;
  int64_t slab0 = 0;
  ggml_tensor* row_idx = nullptr;  // null: the prompt goes to rows 0 … n − 1
  int64_t kv_len = 0;
  ggml_tensor* mask = nullptr;
  ggml_tensor* positions = nullptr;
  bool flash = false;
  bool packed_ffn = false;
};

// One decoder layer over x [D, n, S]: the residual branches are scaled by the residual
// multiplier and the attention scores by the attention multiplier.
ggml_tensor* dec_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const audio_lm::LmLayer& b,
                       const GraniteHParams& hp, const Shape& s, const LayerIo& io) {
  ggml_tensor* a = rms(ctx, x, b.attn_norm_w, hp.lm.rms_eps);
  ggml_tensor* q = rope(ctx, mul_mat_f32acc(ctx, b.q_w, a), io.positions, hp, s, s.nh);
  ggml_tensor* k = rope(ctx, mul_mat_f32acc(ctx, b.k_w, a), io.positions, hp, s, s.nkv);
  ggml_tensor* v = mul_mat_f32acc(ctx, b.v_w, a);
  const causal_lm::KvCache& c = *io.cache;
  for (auto [src, dst] : {std::pair{k, c.k}, std::pair{v, c.v}}) {
    ggml_tensor* rows = cache_rows(ctx, dst, s, io.slab0, c.n_ctx);
    ggml_tensor* src3 = ggml_reshape_3d(ctx, src, s.row(), s.n, s.S);
    if (io.row_idx == nullptr) {
      ggml_tensor* view = ggml_view_3d(ctx, rows, s.row(), s.n, s.S, rows->nb[1], rows->nb[2], 0);
      ggml_build_forward_expand(gf, ggml_cpy(ctx, src3, view));
    } else {
      ggml_build_forward_expand(gf, ggml_set_rows(ctx, rows, src3, io.row_idx));
    }
  }
  ggml_tensor* kc = cache_view(ctx, c.k, s, io.kv_len, io.slab0, c.n_ctx);
  ggml_tensor* vc = cache_view(ctx, c.v, s, io.kv_len, io.slab0, c.n_ctx);
  ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, n, nh, S]
  ggml_tensor* out;
  if (io.flash) {
    out = ggml_flash_attn_ext(ctx, qp, kc, vc, io.mask, hp.dec_attention_multiplier, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);  // [hd, nh, n, S]
  } else {
    // Query head h reads kv head h / (nh / nkv): the products broadcast each kv head.
    ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, kc), qp);  // [kv, n, nh, S]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, io.mask, hp.dec_attention_multiplier, 0.0f);
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, vc, 1, 0, 2, 3));  // [kv, hd, nkv, S]
    out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, probs), 0, 2, 1, 3));
  }
  out = ggml_reshape_3d(ctx, out, s.hd * s.nh, s.n, s.S);
  if (x->ne[2] == 1 && ggml_n_dims(x) < 3) out = ggml_reshape_2d(ctx, out, out->ne[0], s.n);
  ggml_tensor* y = ggml_add(ctx, x, ggml_scale(ctx, mul_mat_f32acc(ctx, b.o_w, out), hp.dec_residual_multiplier));
  ggml_tensor* f = rms(ctx, y, b.ffn_norm_w, hp.lm.rms_eps);
  ggml_tensor* g = io.packed_ffn && b.gate_up_w != nullptr
                       ? ggml_swiglu(ctx, mul_mat_f32acc(ctx, b.gate_up_w, f))
                       : ggml_mul(ctx, ggml_silu(ctx, mul_mat_f32acc(ctx, b.gate, f)), mul_mat_f32acc(ctx, b.up, f));
  return ggml_add(ctx, y, ggml_scale(ctx, mul_mat_f32acc(ctx, b.down_w, g), hp.dec_residual_multiplier));
}

Shape shape_of(const GraniteHParams& hp, int64_t n, int64_t S) {
  return {hp.lm.head_dim, hp.lm.n_heads, hp.lm.n_kv_heads, n, S};
}

}  // namespace

// ---- projector ----

ProjectorGeometry window_geometry(int32_t window, int32_t downsample, int32_t t) {
  ProjectorGeometry g;
  g.n_windows = window > 0 ? (t + window - 1) / window : 0;
  g.queries_per_window = downsample > 0 ? window / downsample : 0;
  g.n_audio = g.n_windows * g.queries_per_window;
  g.window_pad = g.n_windows * window - t;
  return g;
}

ProjectorGeometry projector_geometry(const GraniteHParams& hp, int32_t t) {
  return window_geometry(hp.window_size, hp.downsample_rate, t);
}

ggml_tensor* qformer_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                          int32_t head_dim) {
  const int64_t width = q->ne[0], nq = q->ne[1], nk = k->ne[1], B = q->ne[2];
  auto heads = [&](ggml_tensor* t, int64_t n) {  // [hd, n, heads, B]
    return ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, t), head_dim, n_heads, n, B), 0, 2, 1, 3);
  };
  ggml_tensor* qh = ggml_cont(ctx, heads(q, nq));
  ggml_tensor* kh = ggml_cont(ctx, heads(k, nk));
  ggml_tensor* probs =
      ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kh, qh), nullptr, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);
  ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, heads(v, nk), 1, 0, 2, 3));  // [nk, hd, heads, B]
  ggml_tensor* out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, probs), 0, 2, 1, 3));
  return ggml_reshape_3d(ctx, out, width, nq, B);
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t t) {
  if (hp.prj_n_heads < 1 || hp.prj_hidden % hp.prj_n_heads != 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
            hp.prj_n_heads);
    return {};
  }
  const ProjectorGeometry g = projector_geometry(hp, t);
  if (ctx == nullptr || t < 1 || g.n_audio < 1) return {};
  const int32_t hd = hp.prj_hidden / hp.prj_n_heads;
  const int64_t E = hp.prj_encoder_hidden_size, Q = hp.prj_hidden, W = hp.window_size;
  const float eps = hp.prj_layer_norm_eps;
  ProjectorGraph r{g};
  r.enc_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, t), "proj.enc_in");
  ggml_tensor* frames = r.enc_in;
  if (g.window_pad > 0) {
    r.t_pad_zero = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, g.window_pad), "proj.enc_pad");
    frames = ggml_concat(ctx, frames, r.t_pad_zero, 1);
  }
  frames = ggml_reshape_3d(ctx, frames, E, W, g.n_windows);
  ggml_tensor* query = w.proj_query->type == GGML_TYPE_F32 ? w.proj_query : ggml_cast(ctx, w.proj_query, GGML_TYPE_F32);
  query = ln(ctx, ggml_reshape_3d(ctx, query, Q, 3, 1), w.proj_norm, eps);
  // A post-norm residual attention of the queries h over kv.
  auto attend = [&](ggml_tensor* h, ggml_tensor* kv, const QFormerAttn& a) {
    ggml_tensor* o =
        qformer_attn(ctx, linear(ctx, h, a.q), linear(ctx, kv, a.k), linear(ctx, kv, a.v), hp.prj_n_heads, hd);
    return ln(ctx, ggml_add(ctx, linear(ctx, o, a.out), h), a.norm, eps);
  };
  // The three learned queries, tiled over each window's audio tokens and every window.
  ggml_tensor* h = ggml_repeat_4d(ctx, query, Q, g.queries_per_window, g.n_windows, 1);
  for (const GraniteProjBlock& b : w.proj_blocks) {
    h = attend(h, h, b.self_attn);
    h = attend(h, frames, b.cross_attn);
    ggml_tensor* f = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, h, b.ffn_up)), b.ffn_down);
    h = ln(ctx, ggml_add(ctx, f, h), b.norm_ffn, eps);
  }
  r.qformer_out = tap(h, "proj.qformer.out");
  r.out = tap(linear(ctx, ggml_reshape_2d(ctx, h, Q, g.n_audio), w.proj_linear), "proj.out");
  r.graph = audio_lm::output_graph(ctx, r.out, 4096, "granite projector", {r.qformer_out});
  return r;
}

void set_projector_inputs(const ProjectorGraph& g, const float* enc) {
  ggml_backend_tensor_set(g.enc_in, enc, 0, ggml_nbytes(g.enc_in));
  if (g.t_pad_zero != nullptr) {
    const std::vector<float> z(static_cast<size_t>(ggml_nelements(g.t_pad_zero)), 0.0f);
    ggml_backend_tensor_set(g.t_pad_zero, z.data(), 0, z.size() * sizeof(float));
  }
}

// ---- language model ----

audio_lm::LmView lm_view(const GraniteWeights& w, const GraniteHParams& hp) {
  audio_lm::LmView v = audio_lm::make_view(kFamily, hp.lm, w.decoder);
  v.embed_scale = hp.dec_embedding_multiplier;
  v.logits_div = hp.dec_logits_scaling;
  v.head_f32_acc = true;
  v.audio_word = "n_audio";
  v.layer = [&w, &hp](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const audio_lm::LayerCall& c) {
    // A single prompt runs gate and up apart, every other graph the packed pair.
    const LayerIo io{c.kv, int64_t{c.n_seq} * c.layer, c.row_idx, c.kv_len, c.mask, c.positions, c.flash,
                     c.step || c.batched};
    return dec_layer(ctx, gf, x, w.decoder.layers[static_cast<size_t>(c.layer)], hp, shape_of(hp, x->ne[1], x->ne[2]),
                     io);
  };
  return v;
}

}  // namespace transcribe::granite
