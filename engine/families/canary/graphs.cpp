#include "engine/families/canary/graphs.h"

#include <cmath>
#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::canary {

using conformer::layer_norm;
using conformer::linear;
using conformer::named;
using debug::mark_tensor_for_dump;

namespace {

const char* fmt_name(char (&buf)[64], const char* fmt, int i) {
  std::snprintf(buf, sizeof buf, fmt, i);
  return buf;
}

ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_input(t);
  return named(t, name);
}

// Multi-head attention of q [hd, Tq, H, B] over k, v [hd, Tk, H, B] (any strides) with an
// optional additive F16 mask [Tk, Tq, 1, B]; heads merged into [hd × H, Tq, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int64_t hd, bool flash) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* out;
  if (flash) {
    out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, Tq, B]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H, B]
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, H, B]
    out = ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3);  // [hd, H, Tq, B]
  }
  out = ggml_cont(ctx, out);
  return ggml_reshape_3d(ctx, out, out->ne[0] * out->ne[1], out->ne[2], out->ne[3]);
}

// [Dd, T, B] projections → queries [hd, T, H, B].
ggml_tensor* query_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int64_t hd, int64_t h) {
  ggml_tensor* y = linear(ctx, x, w, b);
  const int64_t t = y->ne[1], n = y->ne[2];
  return ggml_permute(ctx, ggml_reshape_4d(ctx, y, hd, h, t, n), 0, 2, 1, 3);
}

// Cache rows of one layer as [hd, len, H, B]: rows d wide, utterances `rows` rows apart,
// starting `offset_rows` rows into the tensor.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* t, int64_t hd, int64_t h, int64_t len, int64_t b,
                         int64_t rows, int64_t offset_rows) {
  const size_t es = ggml_element_size(t);
  const size_t row = static_cast<size_t>(hd * h) * es;
  return ggml_view_4d(ctx, t, hd, len, h, b, row, static_cast<size_t>(hd) * es, static_cast<size_t>(rows) * row,
                      static_cast<size_t>(offset_rows) * row);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const CanaryDecBlock& b, bool relu) {
  ggml_tensor* h = linear(ctx, x, b.ffn_up_w, b.ffn_up_b);
  h = relu ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
  return linear(ctx, h, b.ffn_down_w, b.ffn_down_b);
}

bool is_dump_layer(int l, int n_layers) { return l < 64 && (l == 0 || l == n_layers / 2 || l == n_layers - 1); }

ggml_tensor* embed(ggml_context* ctx, const CanaryWeights& w, ggml_tensor* ids, ggml_tensor* pos,
                   ggml_tensor** tok_out, ggml_tensor** pos_out) {
  ggml_tensor* tok = named(ggml_get_rows(ctx, w.token_emb, ids), "dec.token_emb");
  ggml_tensor* p = named(ggml_get_rows(ctx, w.pos_enc, pos), "dec.pos_emb");
  if (tok_out != nullptr) *tok_out = tok;
  if (pos_out != nullptr) *pos_out = p;
  return named(layer_norm(ctx, ggml_add(ctx, tok, p), w.emb_norm_w, w.emb_norm_b), "dec.embed_norm");
}

// The decoder layers of the one-sequence graphs. `write` stores the layer's new keys and
// values [Dd, T] and returns the key and value views the attention reads (after the writes).
struct SelfKv {
  ggml_tensor* k;
  ggml_tensor* v;
};

template <class Write>
ggml_tensor* decoder_layers(ggml_context* ctx, ggml_tensor* x, const CanaryWeights& w, const CanaryHParams& hp,
                            const CanaryKvCache& cache, ggml_tensor* mask, int32_t t_enc, bool flash, Write write,
                            std::vector<DecoderBuild::LayerDump>* dumps) {
  const int64_t dd = hp.dec_d_model, h = hp.dec_n_heads, hd = dd / h;
  const bool relu = hp.activation == "relu";
  char buf[64];
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const CanaryDecBlock& b = w.dec[static_cast<size_t>(l)];
    const bool dump = dumps != nullptr && is_dump_layer(l, hp.dec_n_layers);
    ggml_tensor* n = layer_norm(ctx, x, b.norm1_w, b.norm1_b);
    ggml_tensor* q = query_heads(ctx, n, b.self_q_w, b.self_q_b, hd, h);
    const SelfKv kv = write(l, linear(ctx, n, b.self_k_w, b.self_k_b), linear(ctx, n, b.self_v_w, b.self_v_b));
    ggml_tensor* a = attend(ctx, q, kv.k, kv.v, mask, hd, flash);
    a = linear(ctx, ggml_reshape_2d(ctx, a, dd, a->ne[1]), b.self_o_w, b.self_o_b);
    DecoderBuild::LayerDump d{l};
    if (dump) d.self_attn = mark_tensor_for_dump(named(a, fmt_name(buf, "dec.layer.%d.self_attn.out", l)));
    x = ggml_add(ctx, x, a);
    n = layer_norm(ctx, x, b.norm2_w, b.norm2_b);
    a = mha_cross_cached(ctx, n, cache, b.cross_q_w, b.cross_q_b, b.cross_o_w, b.cross_o_b, hp.dec_n_heads,
                         hp.dec_d_model, l, t_enc, flash);
    if (dump) d.cross_attn = mark_tensor_for_dump(named(a, fmt_name(buf, "dec.layer.%d.cross_attn.out", l)));
    x = ggml_add(ctx, x, a);
    n = layer_norm(ctx, x, b.norm3_w, b.norm3_b);
    a = feed_forward(ctx, n, b, relu);
    if (dump) {
      d.ffn = mark_tensor_for_dump(named(a, fmt_name(buf, "dec.layer.%d.ffn.out", l)));
      dumps->push_back(d);
    }
    x = ggml_add(ctx, x, a);
  }
  return x;
}

ggml_tensor* head(ggml_context* ctx, const CanaryWeights& w, ggml_tensor* x, ggml_tensor** before_head) {
  x = named(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "dec.out_before_head");
  if (before_head != nullptr) *before_head = x;
  return named(linear(ctx, x, w.head_w, w.head_b), "dec.logits_raw");
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, bool flash, const char* backend_name) {
  EncoderBuild r;
  if (ctx == nullptr || n_mel_frames <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
            n_mel_frames);
    return r;
  }
  if (hp.subsampling_factor != 8 || hp.fe_num_mels != 128) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
            hp.subsampling_factor, hp.fe_num_mels);
    return r;
  }
  conformer::ConvPolicy policy;
  policy.direct_pw = conformer::detect_direct_pw(backend_name);
  policy.direct_dw = conformer::resolve_conv_direct("TRANZODEZO_CONV_DIRECT_DW", "TRANZODEZO_CONV_NO_DIRECT_DW", true);
  policy.direct_dw_subsample = false;
  policy.causal_subsample = false;

  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.fe_num_mels), "mel.in");
  ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre, r.mel_in, policy, "enc.pre_encode", kFamily, nullptr);
  if (x == nullptr) return EncoderBuild{};
  r.pre_encode = mark_tensor_for_dump(x);
  const int64_t t = x->ne[1];
  const int n_layers = hp.enc_n_layers;
  if (n_layers > 0) {
    r.pos_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * t - 1), "pos_emb.in");
  }
  conformer::BlockParams params;
  params.d_model = hp.enc_d_model;
  params.n_heads = hp.enc_n_heads;
  params.kernel_size = hp.conv_kernel;
  params.flash_kv_type = kv_type;
  params.use_flash = flash;
  params.direct_pw = policy.direct_pw;
  params.direct_dw = policy.direct_dw;
  char buf[64];
  for (int l = 0; l < n_layers; ++l) {
    x = conformer::build_conformer_block(ctx, x, r.pos_in, w.enc[static_cast<size_t>(l)].view, params);
    if (x == nullptr) return EncoderBuild{};
    if (l == 0) r.block0 = mark_tensor_for_dump(named(x, "enc.block.0.out"));
    if (l == n_layers / 2 && l != 0) r.block_mid = mark_tensor_for_dump(named(x, fmt_name(buf, "enc.block.%d.out", l)));
    if (l == n_layers - 1 && l != 0) r.block_last = mark_tensor_for_dump(named(x, fmt_name(buf, "enc.block.%d.out", l)));
  }
  if (n_layers / 2 == 0) r.block_mid = r.block0;
  if (n_layers == 1) r.block_last = r.block0;
  r.native = x = mark_tensor_for_dump(named(x, "enc.native"));
  if (hp.encoder_decoder_proj) x = linear(ctx, x, w.enc_proj_w, w.enc_proj_b);
  r.output = mark_tensor_for_dump(named(x == r.native ? ggml_cont(ctx, x) : x, "enc.final"));
  ggml_set_output(r.output);
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary encoder: ggml_new_graph_custom failed");
    return EncoderBuild{};
  }
  ggml_build_forward_expand(r.graph, r.output);
  return r;
}

CrossKvBuild build_cross_kv_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                  const CanaryKvCache& cache, int32_t t_enc) {
  if (ctx == nullptr || t_enc <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), t_enc);
    return {};
  }
  return build_cross_kv_graph_batched(ctx, w, hp, cache, t_enc, 1);
}

ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* h, const CanaryKvCache& cache, ggml_tensor* q_w,
                              ggml_tensor* q_b, ggml_tensor* o_w, ggml_tensor* o_b, int32_t n_heads,
                              int32_t d_model, int32_t layer, int32_t t_enc, bool flash) {
  const int64_t hd = d_model / n_heads;
  ggml_tensor* q = query_heads(ctx, h, q_w, q_b, hd, n_heads);
  const int64_t off = int64_t{layer} * t_enc;
  ggml_tensor* k = cache_heads(ctx, cache.k_cross, hd, n_heads, t_enc, 1, t_enc, off);
  ggml_tensor* v = cache_heads(ctx, cache.v_cross, hd, n_heads, t_enc, 1, t_enc, off);
  ggml_tensor* a = attend(ctx, q, k, v, nullptr, hd, flash);
  return linear(ctx, ggml_reshape_2d(ctx, a, d_model, a->ne[1]), o_w, o_b);
}

DecoderBuild build_decoder_graph_kv(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                    const CanaryKvCache& cache, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                    bool argmax_mode, bool flash) {
  DecoderBuild r;
  if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
            static_cast<void*>(ctx), n_tokens, t_enc);
    return r;
  }
  const int32_t n_kv = n_past + n_tokens;
  // Writing past the cache would corrupt the next layer's rows.
  if (n_past < 0 || n_kv > cache.n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary decoder_kv: n_past=%d + n_tokens=%d exceeds kv_cache.n_ctx=%d", n_past,
            n_tokens, cache.n_ctx);
    return r;
  }
  r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  r.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  if (n_tokens >= 2) {
    r.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
    mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
  }
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
  if (gf == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary decoder_kv: ggml_new_graph_custom failed");
    return r;
  }
  ggml_tensor* x = embed(ctx, w, r.token_ids, r.pos_ids, &r.token_emb, &r.pos_emb);
  r.embed_norm = x;
  const int64_t dd = hp.dec_d_model, h = hp.dec_n_heads, hd = dd / h;
  auto write = [&](int l, ggml_tensor* k, ggml_tensor* v) {
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      const size_t off = static_cast<size_t>(dd * (int64_t{l} * cache.n_ctx + n_past)) * ggml_element_size(dst);
      ggml_tensor* view = ggml_view_1d(ctx, dst, dd * n_tokens, off);
      ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, src, dd * n_tokens), view));
    }
    const int64_t layer_rows = int64_t{l} * cache.n_ctx;
    return SelfKv{cache_heads(ctx, cache.k_self, hd, h, n_kv, 1, cache.n_ctx, layer_rows),
                  cache_heads(ctx, cache.v_self, hd, h, n_kv, 1, cache.n_ctx, layer_rows)};
  };
  x = decoder_layers(ctx, x, w, hp, cache, mask, t_enc, flash, write, &r.layers);
  r.logits_raw = head(ctx, w, x, &r.before_head);
  if (argmax_mode) {
    r.logits = r.logits_raw;
    ggml_tensor* last = r.logits_raw;
    if (n_tokens > 1) {
      last = ggml_view_1d(ctx, r.logits_raw, r.logits_raw->ne[0],
                          static_cast<size_t>(n_tokens - 1) * r.logits_raw->nb[1]);
    }
    r.argmax = named(ggml_argmax(ctx, ggml_cont(ctx, last)), "dec.argmax");
    ggml_set_output(r.argmax);
    ggml_set_output(r.logits);
    ggml_build_forward_expand(gf, r.argmax);
  } else {
    r.logits = named(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits");
    ggml_set_output(r.logits_raw);  // read back by dumps and tests
    ggml_set_output(r.logits);
    ggml_build_forward_expand(gf, r.logits);
  }
  r.graph = gf;
  return r;
}

StepBuild build_step_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                           const CanaryKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash) {
  StepBuild r;
  if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
    return r;
  }
  if (max_n_kv > cache.n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return r;
  }
  r.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
  r.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
  r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
  if (gf == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary step: ggml_new_graph_custom failed");
    return r;
  }
  const int64_t dd = hp.dec_d_model, h = hp.dec_n_heads, hd = dd / h;
  auto write = [&](int l, ggml_tensor* k, ggml_tensor* v) {
    ggml_tensor* out[2];
    int i = 0;
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      const size_t es = ggml_element_size(dst);
      ggml_tensor* rows = ggml_view_2d(ctx, dst, dd, cache.n_ctx, dd * es, static_cast<size_t>(l) * cache.n_ctx * dd * es);
      ggml_tensor* set = ggml_set_rows(ctx, rows, src, r.kv_idx);
      ggml_build_forward_expand(gf, set);
      // Reading through the write orders the attention after it.
      out[i++] = cache_heads(ctx, set, hd, h, max_n_kv, 1, cache.n_ctx, 0);
    }
    return SelfKv{out[0], out[1]};
  };
  ggml_tensor* x = embed(ctx, w, r.token_id, r.pos_id, nullptr, nullptr);
  x = decoder_layers(ctx, x, w, hp, cache, r.mask, t_enc, flash, write, nullptr);
  r.argmax = named(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(gf, r.argmax);
  r.max_n_kv = max_n_kv;
  r.graph = gf;
  return r;
}

CrossKvBuild build_cross_kv_graph_batched(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                          const CanaryKvCache& cache, int32_t t_max, int32_t n) {
  CrossKvBuild r;
  if (ctx == nullptr || t_max <= 0 || n <= 0) return r;
  const int64_t dd = hp.dec_d_model;
  r.enc_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dd, t_max, n), "dec.encoder_out");
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, n > 1 ? 8192 : 4096, false);
  if (gf == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary cross_kv: ggml_new_graph_custom failed");
    return r;
  }
  const int64_t slab = dd * t_max * n;
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const CanaryDecBlock& b = w.dec[static_cast<size_t>(l)];
    for (auto [wt, bias, dst] : {std::tuple{b.cross_k_w, b.cross_k_b, cache.k_cross},
                                 std::tuple{b.cross_v_w, b.cross_v_b, cache.v_cross}}) {
      const size_t es = ggml_element_size(dst);
      ggml_tensor* view = ggml_view_3d(ctx, dst, dd, t_max, n, dd * es, static_cast<size_t>(t_max * dd) * es,
                                       static_cast<size_t>(l * slab) * es);
      ggml_build_forward_expand(gf, ggml_cpy(ctx, linear(ctx, r.enc_in, wt, bias), view));
    }
  }
  r.graph = gf;
  return r;
}

StepBuildBatched build_step_graph_batched(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                          const CanaryKvCache& cache, int32_t max_n_kv, int32_t t_max, int32_t n,
                                          bool flash) {
  StepBuildBatched r;
  if (ctx == nullptr || max_n_kv <= 0 || t_max <= 0 || n <= 0) return r;
  if (!flash) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary step(batched): requires flash path");
    return r;
  }
  r.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
  r.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
  r.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
  r.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n), "step.self_mask");
  r.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_max, 1, 1, n), "step.cross_mask");
  // Uploaded once per graph, not per step: as an output its memory is never handed to
  // another node between steps.
  ggml_set_output(r.cross_mask);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
  if (gf == nullptr) return r;

  const int64_t dd = hp.dec_d_model, h = hp.dec_n_heads, hd = dd / h;
  const bool relu = hp.activation == "relu";
  ggml_tensor* x = embed(ctx, w, r.token_ids, r.pos_ids, nullptr, nullptr);  // [Dd, n]
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const CanaryDecBlock& b = w.dec[static_cast<size_t>(l)];
    ggml_tensor* nrm = layer_norm(ctx, x, b.norm1_w, b.norm1_b);
    ggml_tensor* kv[2];
    int i = 0;
    for (auto [pw, pb, dst] : {std::tuple{b.self_k_w, b.self_k_b, cache.k_self},
                               std::tuple{b.self_v_w, b.self_v_b, cache.v_self}}) {
      const size_t es = ggml_element_size(dst);
      const size_t seq = static_cast<size_t>(cache.n_ctx) * dd * es;
      ggml_tensor* rows = ggml_view_3d(ctx, dst, dd, cache.n_ctx, n, dd * es, seq, static_cast<size_t>(l) * n * seq);
      ggml_tensor* src = ggml_reshape_3d(ctx, linear(ctx, nrm, pw, pb), dd, 1, n);
      ggml_tensor* set = ggml_set_rows(ctx, rows, src, r.kv_idx);
      ggml_build_forward_expand(gf, set);
      kv[i++] = cache_heads(ctx, set, hd, h, max_n_kv, n, cache.n_ctx, 0);
    }
    // One query per utterance: [hd, 1, H, n].
    ggml_tensor* q = ggml_reshape_3d(ctx, nrm, dd, 1, n);
    ggml_tensor* a = attend(ctx, query_heads(ctx, q, b.self_q_w, b.self_q_b, hd, h), kv[0], kv[1], r.self_mask, hd,
                            true);
    x = ggml_add(ctx, x, linear(ctx, ggml_reshape_2d(ctx, a, dd, n), b.self_o_w, b.self_o_b));

    nrm = ggml_reshape_3d(ctx, layer_norm(ctx, x, b.norm2_w, b.norm2_b), dd, 1, n);
    const int64_t off = int64_t{l} * n * t_max;
    ggml_tensor* ck = cache_heads(ctx, cache.k_cross, hd, h, t_max, n, t_max, off);
    ggml_tensor* cv = cache_heads(ctx, cache.v_cross, hd, h, t_max, n, t_max, off);
    a = attend(ctx, query_heads(ctx, nrm, b.cross_q_w, b.cross_q_b, hd, h), ck, cv, r.cross_mask, hd, true);
    x = ggml_add(ctx, x, linear(ctx, ggml_reshape_2d(ctx, a, dd, n), b.cross_o_w, b.cross_o_b));

    nrm = layer_norm(ctx, x, b.norm3_w, b.norm3_b);
    x = ggml_add(ctx, x, feed_forward(ctx, nrm, b, relu));
  }
  r.argmax = named(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(gf, r.argmax);
  r.graph = gf;
  return r;
}

}  // namespace transcribe::canary
