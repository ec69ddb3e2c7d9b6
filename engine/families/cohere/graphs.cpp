#include "engine/families/cohere/graphs.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/parakeet/encoder.h"

namespace transcribe::cohere {

using conformer::layer_norm;
using conformer::linear;
using conformer::mul_mat_f32acc;
using conformer::named;
using debug::mark_tensor_for_dump;

namespace {

bool contains(const char* s, const char* part) { return s != nullptr && std::strstr(s, part) != nullptr; }

// [H, n] → heads [hd, n, h] (a view).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t h) {
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, x->ne[0] / h, h, x->ne[1]), 0, 2, 1, 3);
}

// `rows` rows from the start of layer `layer` of a cache holding `layer_rows` rows of
// `hidden` values per layer, as heads [hd, rows, h].
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, int64_t hidden, int64_t h, int64_t rows,
                         int64_t layer, int64_t layer_rows) {
  const size_t es = ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, hidden / h, rows, h, static_cast<size_t>(hidden) * es,
                      static_cast<size_t>(hidden / h) * es, static_cast<size_t>(layer * layer_rows * hidden) * es);
}

// Attention of q [hd, n, h] over k, v [hd, T, h] with an optional additive F16 mask
// [T, n]; heads merged back into [hd · h, n].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, bool flash) {
  const int64_t hd = q->ne[0], n = q->ne[1], h = q->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  q = ggml_cont(ctx, q);
  ggml_tensor* out;
  if (flash) {
    out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, h, n]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  } else {
    ggml_tensor* scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);  // [T, n, h]
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                       // [T, hd, h]
    out = ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3);                       // [hd, h, n]
  }
  return ggml_reshape_2d(ctx, ggml_cont(ctx, out), hd * h, n);
}

ggml_tensor* label(ggml_tensor* t, const char* fmt, int i) {
  char name[64];
  std::snprintf(name, sizeof name, fmt, i);
  return named(t, name);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp, int n_frames,
                                 int32_t attn_type, bool flash, const char* backend_name) {
  EncoderGraph r;
  const bool direct_pw = conformer::detect_direct_pw(backend_name);
  const bool direct_dw = conformer::resolve_conv_direct("TRANZODEZO_CONV_DIRECT_DW", "TRANZODEZO_CONV_NO_DIRECT_DW",
                                                        contains(backend_name, "Vulkan") ||
                                                            contains(backend_name, "CUDA"));
  if (ctx == nullptr || n_frames < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
            n_frames);
    return r;
  }
  if (hp.subsampling_factor != 8 || hp.fe_num_mels != 128) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
            hp.subsampling_factor, hp.fe_num_mels);
    return r;
  }
  r.mel = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_frames, 128), "mel.in");
  ggml_set_input(r.mel);
  mark_tensor_for_dump(r.mel);
  conformer::ConvPolicy policy;
  policy.direct_pw = direct_pw;
  policy.direct_dw = direct_dw;
  policy.direct_dw_subsample = direct_dw;
  ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre, r.mel, policy, "enc.pre_encode", k_family, nullptr);
  if (x == nullptr) return r;
  r.pre_encode = mark_tensor_for_dump(x);
  const int64_t t = x->ne[1];
  const int n_layers = hp.enc_n_layers;
  if (n_layers > 0) {
    r.pos = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * t - 1), "pos_emb.in");
    ggml_set_input(r.pos);
  }
  conformer::BlockParams params;
  params.d_model = hp.enc_d_model;
  params.n_heads = hp.enc_n_heads;
  params.kernel_size = hp.conv_kernel;
  params.flash_kv_type = attn_type;
  params.use_flash = flash;
  params.direct_pw = direct_pw;
  params.direct_dw = direct_dw;
  const int mid = n_layers / 2 - 1;
  for (int l = 0; l < n_layers && l < static_cast<int>(w.blocks.size()); ++l) {
    x = conformer::build_conformer_block(ctx, x, r.pos, w.blocks[static_cast<size_t>(l)].view, params);
    if (x == nullptr) return r;
    if (l == 0) r.block0 = mark_tensor_for_dump(label(x, "enc.block.%d.out", l));
    if (l > 0 && l == mid) r.block_mid = mark_tensor_for_dump(label(x, "enc.block.%d.out", l));
    if (l > 0 && l == n_layers - 1) r.block_last = mark_tensor_for_dump(label(x, "enc.block.%d.out", l));
  }
  r.final_state = mark_tensor_for_dump(named(x, "enc.final"));
  r.out = named(linear(ctx, x, w.proj_w, w.proj_b), "enc_dec_proj.out");
  ggml_set_output(r.out);
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "cohere encoder: ggml_new_graph_custom failed");
    return r;
  }
  ggml_build_forward_expand(r.graph, r.out);
  return r;
}

void fill_position_table(int32_t d, int64_t t, std::vector<float>& inv_freq, std::vector<float>& table) {
  parakeet::compute_inv_freq(d, inv_freq);
  parakeet::fill_rel_pos_emb(table, d, 2 * t - 1, t - 1, inv_freq);
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                  const CohereKvCache& cache, int t_enc) {
  CrossKvGraph r;
  if (ctx == nullptr || t_enc < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "cohere cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), t_enc);
    return r;
  }
  const int64_t hidden = hp.dec_hidden, n = hidden * t_enc;
  r.enc = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hidden, t_enc), "dec.encoder_out");
  ggml_set_input(r.enc);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
  if (gf == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "cohere cross_kv: ggml_new_graph_custom failed");
    return r;
  }
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const CohereDecBlock& b = w.dec[static_cast<size_t>(l)];
    ggml_tensor* k = linear(ctx, r.enc, b.cross_k_w, b.cross_k_b);
    ggml_tensor* v = linear(ctx, r.enc, b.cross_v_w, b.cross_v_b);
    for (auto [src, dst] : {std::pair{k, cache.k_cross}, std::pair{v, cache.v_cross}}) {
      const size_t off = static_cast<size_t>(l) * static_cast<size_t>(n) * ggml_element_size(dst);
      ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, src, n), ggml_view_1d(ctx, dst, n, off)));
    }
  }
  r.graph = gf;
  return r;
}

ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const CohereKvCache& cache, ggml_tensor* q_w,
                              ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b, int n_heads, int hidden,
                              int layer, int t_enc, bool flash) {
  ggml_tensor* q = split_heads(ctx, linear(ctx, x, q_w, q_b), n_heads);
  ggml_tensor* k = cache_heads(ctx, cache.k_cross, hidden, n_heads, t_enc, layer, t_enc);
  ggml_tensor* v = cache_heads(ctx, cache.v_cross, hidden, n_heads, t_enc, layer, t_enc);
  return linear(ctx, attend(ctx, q, k, v, nullptr, flash), out_w, out_b);
}

namespace {

// The decoder layers over the cache; `write_kv` stores a layer's new keys and values and
// returns the key and value heads to attend over.
template <class WriteKv>
ggml_tensor* decoder_layers(ggml_context* ctx, ggml_tensor* x, const CohereWeights& w, const CohereHParams& hp,
                            const CohereKvCache& cache, ggml_tensor* mask, int t_enc, bool flash, WriteKv write_kv,
                            std::vector<ggml_tensor*>* blocks) {
  const bool relu = hp.dec_activation == "relu";
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const CohereDecBlock& b = w.dec[static_cast<size_t>(l)];
    ggml_tensor* y = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* q = split_heads(ctx, linear(ctx, y, b.self_q_w, b.self_q_b), hp.dec_n_heads);
    auto [kh, vh] = write_kv(l, linear(ctx, y, b.self_k_w, b.self_k_b), linear(ctx, y, b.self_v_w, b.self_v_b));
    x = ggml_add(ctx, x, linear(ctx, attend(ctx, q, kh, vh, mask, flash), b.self_out_w, b.self_out_b));
    y = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    x = ggml_add(ctx, x, mha_cross_cached(ctx, y, cache, b.cross_q_w, b.cross_q_b, b.cross_out_w, b.cross_out_b,
                                          hp.dec_n_heads, hp.dec_hidden, l, t_enc, flash));
    y = layer_norm(ctx, x, b.norm_ff_w, b.norm_ff_b);
    ggml_tensor* z = linear(ctx, y, b.ff_in_w, b.ff_in_b);
    z = relu ? ggml_relu(ctx, z) : ggml_silu(ctx, z);
    x = label(ggml_add(ctx, x, linear(ctx, z, b.ff_out_w, b.ff_out_b)), "dec.block.%d.out", l);
    if (blocks != nullptr) blocks->push_back(mark_tensor_for_dump(x));
  }
  return x;
}

ggml_tensor* embed(ggml_context* ctx, const CohereWeights& w, ggml_tensor* ids, ggml_tensor* pos, DecoderGraph* r) {
  ggml_tensor* tok = named(ggml_get_rows(ctx, w.token_embd, ids), "dec.token_emb");
  ggml_tensor* at = named(ggml_get_rows(ctx, w.dec_pos, pos), "dec.pos_emb");
  ggml_tensor* x = named(layer_norm(ctx, ggml_add(ctx, tok, at), w.embed_norm_w, w.embed_norm_b), "dec.embed_norm");
  if (r != nullptr) {
    r->token_emb = mark_tensor_for_dump(tok);
    r->pos_emb = mark_tensor_for_dump(at);
    r->embed_norm = mark_tensor_for_dump(x);
  }
  return x;
}

// Final norm and the tied head: token table times state plus the head bias.
ggml_tensor* head(ggml_context* ctx, const CohereWeights& w, ggml_tensor* x, DecoderGraph* r) {
  x = named(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "dec.out_before_head");
  ggml_tensor* logits = named(ggml_add(ctx, mul_mat_f32acc(ctx, w.token_embd, x), w.head_b), "dec.logits_raw");
  if (r != nullptr) {
    r->before_head = mark_tensor_for_dump(x);
    r->logits_raw = mark_tensor_for_dump(logits);
  }
  return logits;
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, const char* name) {
  ggml_tensor* t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
  ggml_set_input(t);
  return named(t, name);
}

}  // namespace

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                    const CohereKvCache& cache, int n_tokens, int n_past, int t_enc, bool argmax,
                                    bool flash) {
  DecoderGraph r;
  if (ctx == nullptr || n_tokens < 1 || t_enc < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "cohere decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
            static_cast<void*>(ctx), n_tokens, t_enc);
    return r;
  }
  const int64_t hidden = hp.dec_hidden, n_kv = int64_t{n_past} + n_tokens;
  r.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.token_ids");
  r.pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  if (n_tokens >= 2) {
    r.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n_tokens, "dec.causal_mask");
    mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
  }
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
  if (gf == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "cohere decoder_kv: ggml_new_graph_custom failed");
    return r;
  }
  ggml_tensor* x = embed(ctx, w, r.token_ids, r.pos_ids, &r);
  auto write = [&](int l, ggml_tensor* k, ggml_tensor* v) {
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      const size_t off = static_cast<size_t>(hidden * (int64_t{l} * cache.n_ctx + n_past)) * ggml_element_size(dst);
      ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, src, hidden * n_tokens),
                                             ggml_view_1d(ctx, dst, hidden * n_tokens, off)));
    }
    // The graph computes in insertion order, so these reads see the rows just written.
    return std::pair{cache_heads(ctx, cache.k_self, hidden, hp.dec_n_heads, n_kv, l, cache.n_ctx),
                     cache_heads(ctx, cache.v_self, hidden, hp.dec_n_heads, n_kv, l, cache.n_ctx)};
  };
  x = decoder_layers(ctx, x, w, hp, cache, mask, t_enc, flash, write, &r.blocks);
  ggml_tensor* logits = head(ctx, w, x, &r);
  if (argmax) {
    ggml_tensor* last = n_tokens > 1 ? ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1],
                                                    static_cast<size_t>(n_tokens - 1) * logits->nb[1])
                                     : logits;
    r.argmax = named(ggml_argmax(ctx, last), "dec.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
  } else {
    r.logits = hp.head_log_softmax ? named(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits") : logits;
    mark_tensor_for_dump(r.logits);
    ggml_set_output(r.logits);
    ggml_set_output(logits);
    ggml_build_forward_expand(gf, r.logits);
  }
  r.graph = gf;
  return r;
}

StepGraph build_step_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                           const CohereKvCache& cache, int width, int t_enc, bool flash) {
  StepGraph r;
  if (ctx == nullptr || width < 1 || t_enc < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "cohere step: invalid arg (max_n_kv=%d, T_enc=%d)", width, t_enc);
    return r;
  }
  if (width > cache.n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "cohere step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", width, cache.n_ctx);
    return r;
  }
  const int64_t hidden = hp.dec_hidden;
  r.token_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.token_id");
  r.pos_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.pos_id");
  r.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
  r.mask = input(ctx, GGML_TYPE_F16, width, 1, "step.mask");
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
  if (gf == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "cohere step: ggml_new_graph_custom failed");
    return r;
  }
  ggml_tensor* x = embed(ctx, w, r.token_id, r.pos_id, nullptr);
  auto write = [&](int l, ggml_tensor* k, ggml_tensor* v) {
    ggml_tensor* heads[2];
    int i = 0;
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      const size_t es = ggml_element_size(dst);
      ggml_tensor* rows = ggml_view_2d(ctx, dst, hidden, cache.n_ctx, static_cast<size_t>(hidden) * es,
                                       static_cast<size_t>(int64_t{l} * cache.n_ctx * hidden) * es);
      ggml_tensor* set = ggml_set_rows(ctx, rows, src, r.kv_idx);
      ggml_build_forward_expand(gf, set);
      // Reading through the scatter orders the attention after it.
      heads[i++] = cache_heads(ctx, set, hidden, hp.dec_n_heads, width, 0, 0);
    }
    return std::pair{heads[0], heads[1]};
  };
  x = decoder_layers(ctx, x, w, hp, cache, r.mask, t_enc, flash, write, nullptr);
  r.argmax = named(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax");
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(gf, r.argmax);
  r.width = width;
  r.graph = gf;
  return r;
}

}  // namespace transcribe::cohere
