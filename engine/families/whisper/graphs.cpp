#include "engine/families/whisper/graphs.h"

#include <cmath>

#include "engine/core/conformer.h"
#include "engine/core/gelu.h"
#include "engine/core/graph_args.h"
#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/whisper/encoder_attention.h"
#include "engine/families/whisper/step_cross_attention.h"
#include "engine/families/whisper/step_fused.h"

namespace transcribe::whisper {

using conformer::layer_norm;
using conformer::linear;
using conformer::mul_mat_f32acc;
using conformer::named;
using debug::mark_tensor_for_dump;

int32_t decoder_key_length(int32_t n_tokens, int32_t n_past, int32_t padding, int32_t n_ctx) {
  const int32_t n = n_tokens + n_past;
  if (padding < 2) return n;
  int32_t k = (n + padding - 1) / padding * padding;
  k = std::max(k, padding);
  return std::min(k, n_ctx);
}

namespace {

// [d, T] → heads [hd, T, h] (a view).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t h) {
  const int64_t d = x->ne[0];
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, d / h, h, x->ne[1]), 0, 2, 1, 3);
}

// Multi-head attention of q [hd, Tq, h] over k, v [hd, Tk, h] (any strides) with an
// optional additive F16 mask [Tk, Tq]; heads merged back into [d, Tq].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, bool flash) {
  const int64_t hd = q->ne[0], tq = q->ne[1], h = q->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  q = ggml_cont(ctx, q);
  ggml_tensor* out;
  if (flash) {
    out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, h, Tq]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, h]
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, h]
    out = ggml_mul_mat(ctx, vt, scores);                                 // [hd, Tq, h]
    out = ggml_permute(ctx, out, 0, 2, 1, 3);                            // [hd, h, Tq]
  }
  return ggml_reshape_2d(ctx, ggml_cont(ctx, out), hd * h, tq);
}

// Rows [pos, pos + len) of one layer of a cache as heads [hd, len, h].
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, int64_t d, int64_t h, int64_t len,
                         size_t first_row) {
  const size_t es = ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, d / h, len, h, static_cast<size_t>(d) * es, static_cast<size_t>(d / h) * es,
                      first_row * static_cast<size_t>(d) * es);
}

// A named F32 mask input [keys, queries] for the run to fill, and the F16 form the
// attention takes.
ggml_tensor* f16_mask_input(ggml_context* ctx, int64_t keys, int64_t queries, const char* name, ggml_tensor*& input) {
  input = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, keys, queries), name);
  ggml_set_input(input);
  return ggml_cast(ctx, input, GGML_TYPE_F16);
}

// x plus the feed-forward sub-layer's output over the normalised x.
ggml_tensor* add_ffn(ggml_context* ctx, ggml_tensor* x, const WhisperFfn& f) {
  ggml_tensor* n = layer_norm(ctx, x, f.norm);
  return ggml_add(ctx, x, linear(ctx, gelu::erf_form(ctx, linear(ctx, n, f.fc1)), f.fc2));
}

// A stem convolution of [C_in, T] (frame-major) → [C_out, T'] with bias and GELU.
ggml_tensor* stem_conv(ggml_context* ctx, ggml_tensor* x, const weights::Affine& conv, int stride) {
  ggml_tensor* y = conformer::conv_1d_f32(ctx, conv.w, ggml_cont(ctx, ggml_transpose(ctx, x)), stride, 1, 1);
  y = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1])));
  return gelu::erf_form(ctx, ggml_add(ctx, y, conv.b));
}

// Decoder head: final norm, tied logits, and log-probabilities unless only raw logits are wanted.
void decoder_head(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const WhisperWeights& w, bool raw_only,
                  bool dumps, DecoderGraph& r) {
  x = named(layer_norm(ctx, x, w.dec_norm), "dec.out_before_head");
  ggml_tensor* raw = named(mul_mat_f32acc(ctx, w.token_embd, x), "dec.logits_raw");
  r.logits_raw = raw;
  if (dumps) {
    r.before_head = mark_tensor_for_dump(x);
    mark_tensor_for_dump(raw);
  }
  ggml_set_output(raw);
  if (raw_only) {
    r.out = raw;
  } else {
    r.logits = named(ggml_log(ctx, ggml_soft_max(ctx, raw)), "dec.logits");
    if (dumps) mark_tensor_for_dump(r.logits);
    ggml_set_output(r.logits);
    r.out = r.logits;
  }
  ggml_build_forward_expand(gf, raw);
  ggml_build_forward_expand(gf, r.out);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp, int n_frames,
                                 bool flash) {
  EncoderGraph r;
  if (!graph_args_ok(ctx, "whisper encoder", "n_mel_frames", n_frames)) return r;
  if (n_frames % 2 != 0) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)", n_frames);
    return r;
  }
  const int t = n_frames / 2;
  if (t > hp.enc_max_positions) {
    log_msg(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t,
            hp.enc_max_positions);
    return r;
  }
  const int64_t d = hp.enc.d_model, h = hp.enc.n_heads;
  r.mel = mark_tensor_for_dump(named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_n_mels, n_frames), "enc.mel.in"));
  ggml_set_input(r.mel);
  ggml_tensor* x = named(stem_conv(ctx, r.mel, w.conv1, 1), "enc.conv1.out");
  r.conv1 = mark_tensor_for_dump(x);
  x = named(stem_conv(ctx, x, w.conv2, 2), "enc.conv2.out");
  r.conv2 = mark_tensor_for_dump(x);
  ggml_tensor* pos = t == hp.enc_max_positions ? w.enc_pos : ggml_view_2d(ctx, w.enc_pos, d, t, w.enc_pos->nb[1], 0);
  r.pos = mark_tensor_for_dump(named(ggml_scale(ctx, pos, 1.0f), "enc.pos_emb"));
  x = named(ggml_add(ctx, x, r.pos), "enc.embed.out");
  r.embed = mark_tensor_for_dump(x);
  for (int l = 0; l < hp.enc.n_layers; ++l) {
    const WhisperEncBlock& b = w.enc[static_cast<size_t>(l)];
    ggml_tensor* n = layer_norm(ctx, x, b.attn.norm);
    ggml_tensor* q = linear(ctx, n, b.attn.q);
    ggml_tensor* k = linear(ctx, n, b.attn.k);
    ggml_tensor* v = linear(ctx, n, b.attn.v);
    ggml_tensor* a = flash && encoder_attention_fits(q, k, v, h)
                         ? encoder_attention(ctx, q, k, v, h)
                         : attend(ctx, split_heads(ctx, q, h), ggml_cont(ctx, split_heads(ctx, k, h)),
                                  ggml_cont(ctx, split_heads(ctx, v, h)), nullptr, flash);
    x = ggml_add(ctx, x, linear(ctx, a, b.attn.out));
    x = add_ffn(ctx, x, b.ffn);
    r.blocks.push_back(mark_tensor_for_dump(ggml_format_name(x, "enc.block.%d.out", l)));
  }
  r.out = mark_tensor_for_dump(named(layer_norm(ctx, x, w.enc_norm), "enc.final"));
  r.graph = seq2seq::output_graph(ctx, r.out, 8192, "whisper encoder");
  return r;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, ggml_tensor* encoder_out, int t_enc) {
  CrossKvGraph r;
  if (ctx == nullptr || encoder_out == nullptr || t_enc <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
            static_cast<void*>(ctx), static_cast<void*>(encoder_out), t_enc);
    return r;
  }
  const int64_t d = hp.dec.d_model;
  r.enc = named(ggml_view_2d(ctx, encoder_out, d, t_enc, encoder_out->nb[1], 0), "dec.encoder_out");
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 4096, "whisper cross_kv");
  if (gf == nullptr) return r;
  const int64_t t_pad = cache.t_pad < 1 ? t_enc : cache.t_pad;
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    const WhisperDecBlock& b = w.dec[static_cast<size_t>(l)];
    ggml_tensor* k = linear(ctx, r.enc, b.cross.k);
    ggml_tensor* v = linear(ctx, r.enc, b.cross.v);
    for (auto [src, dst] : {std::pair{k, cache.k_cross}, std::pair{v, cache.v_cross}}) {
      seq2seq::copy_rows(ctx, gf, dst, d, t_pad, l, 0, src, t_enc);
    }
  }
  r.graph = gf;
  return r;
}

namespace {

// Self- or cross-attention of normalised states h [d, n] with keys and values projected
// from kv_src [d, T] (no cache) and an optional F16 mask; out projection included.
ggml_tensor* mha_decoder(ggml_context* ctx, ggml_tensor* h, ggml_tensor* kv_src, const WhisperAttention& a,
                         ggml_tensor* mask, int n_heads, bool flash) {
  ggml_tensor* q = split_heads(ctx, linear(ctx, h, a.q), n_heads);
  ggml_tensor* k = ggml_cont(ctx, split_heads(ctx, linear(ctx, kv_src, a.k), n_heads));
  ggml_tensor* v = ggml_cont(ctx, split_heads(ctx, linear(ctx, kv_src, a.v), n_heads));
  return linear(ctx, attend(ctx, q, k, v, mask, flash), a.out);
}

}  // namespace

ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* h, const WhisperDecBlock& b,
                              const WhisperKvCache& cache, int layer, ggml_tensor* cross_mask, int n_heads,
                              bool flash) {
  const int64_t d = h->ne[0];
  ggml_tensor* q = split_heads(ctx, linear(ctx, h, b.cross.q), n_heads);
  const size_t first = static_cast<size_t>(layer) * static_cast<size_t>(cache.t_pad);
  ggml_tensor* k = cache_heads(ctx, cache.k_cross, d, n_heads, cache.t_pad, first);
  ggml_tensor* v = cache_heads(ctx, cache.v_cross, d, n_heads, cache.t_pad, first);
  return linear(ctx, attend(ctx, q, k, v, cross_mask, flash), b.cross.out);
}

namespace {

// The decoder layers over the cache; `write_kv` stores a layer's new keys and values and
// returns the key and value heads to attend over, `cross(layer, n)` is the cross-attention
// of the normalised states n with its out projection.
template <class WriteKv, class Cross>
ggml_tensor* cached_layers(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const WhisperWeights& w,
                           const WhisperHParams& hp, ggml_tensor* self_mask, bool flash, WriteKv write_kv, Cross cross,
                           std::vector<ggml_tensor*>* blocks) {
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    const WhisperDecBlock& b = w.dec[static_cast<size_t>(l)];
    ggml_tensor* n = layer_norm(ctx, x, b.self.norm);
    ggml_tensor* q = split_heads(ctx, linear(ctx, n, b.self.q), hp.dec.n_heads);
    ggml_tensor* k = linear(ctx, n, b.self.k);
    ggml_tensor* v = linear(ctx, n, b.self.v);
    auto [kh, vh] = write_kv(gf, l, k, v);
    x = ggml_add(ctx, x, linear(ctx, attend(ctx, q, kh, vh, self_mask, flash), b.self.out));
    n = layer_norm(ctx, x, b.cross.norm);
    x = ggml_add(ctx, x, cross(l, n));
    x = add_ffn(ctx, x, b.ffn);
    ggml_format_name(x, "dec.block.%d.out", l);
    if (blocks != nullptr) blocks->push_back(mark_tensor_for_dump(x));
  }
  return x;
}

// Whether every decoder layer's norms and matrices take the fused step nodes.
bool step_layers_fuse(const WhisperWeights& w, const WhisperHParams& hp) {
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    const WhisperDecBlock& b = w.dec[static_cast<size_t>(l)];
    const weights::Affine none;
    if (!step_fused_fits(b.self.norm, {b.self.q, b.self.k, b.self.v}) || !step_fused_fits(none, {b.self.out}) ||
        !step_fused_fits(b.cross.norm, {b.cross.q}) || !step_fused_fits(none, {b.cross.out}) ||
        !step_fused_fits(b.ffn.norm, {b.ffn.fc1}) || !step_fused_fits(none, {b.ffn.fc2})) {
      return false;
    }
  }
  return true;
}

// cached_layers for one token through the fused step nodes (step_fused.h);
// `attend_self(layer, qkv)` stores the layer's new key and value from the projected
// rows qkv [3d] and attends its query, `attend_cross(layer, q)` is the cross-attention of
// the projected query q, both without their out projections: the same sums in under half
// the nodes.
template <class AttendSelf, class AttendCross>
ggml_tensor* fused_step_layers(ggml_context* ctx, ggml_tensor* x, const WhisperWeights& w, const WhisperHParams& hp,
                               AttendSelf attend_self, AttendCross attend_cross) {
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    const WhisperDecBlock& b = w.dec[static_cast<size_t>(l)];
    ggml_tensor* qkv = step_norm_products(ctx, x, b.self.norm, {b.self.q, b.self.k, b.self.v}, false);
    x = step_product_residual(ctx, attend_self(l, qkv), b.self.out, x);
    ggml_tensor* cq = step_norm_products(ctx, x, b.cross.norm, {b.cross.q}, false);
    x = step_product_residual(ctx, attend_cross(l, cq), b.cross.out, x);
    x = step_product_residual(ctx, step_norm_products(ctx, x, b.ffn.norm, {b.ffn.fc1}, true), b.ffn.fc2, x);
    ggml_format_name(x, "dec.block.%d.out", l);
  }
  return x;
}

// Token rows plus position rows.
ggml_tensor* embed(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* ids, ggml_tensor* pos_rows, bool dumps,
                   DecoderGraph* r) {
  ggml_tensor* tok = named(ggml_get_rows(ctx, w.token_embd, ids), "dec.token_emb");
  ggml_tensor* pos = named(pos_rows, "dec.pos_emb");
  ggml_tensor* sum = named(ggml_add(ctx, tok, pos), "dec.embed_sum");
  if (dumps && r != nullptr) {
    r->token_emb = mark_tensor_for_dump(tok);
    r->pos_emb = mark_tensor_for_dump(pos);
    r->embed_sum = mark_tensor_for_dump(sum);
  }
  return sum;
}

}  // namespace

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    const WhisperKvCache& cache, int n_tokens, int n_past, int t_enc, int padding,
                                    bool flash, bool raw_logits_only) {
  DecoderGraph r;
  if (!seq2seq::decoder_args_ok(ctx, kFamily, n_tokens, t_enc)) return r;
  if (n_tokens + n_past > cache.n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_tokens + n_past, cache.n_ctx);
    return r;
  }
  const bool dumps = n_past == 0;
  const int64_t d = hp.dec.d_model;
  const int32_t n_kv = decoder_key_length(n_tokens, n_past, padding, cache.n_ctx);
  r.n_kv = n_kv;
  r.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  r.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  ggml_set_input(r.token_ids);
  ggml_set_input(r.pos_ids);
  ggml_tensor* self_mask = nullptr;
  if (n_tokens > 1 || n_kv > n_tokens + n_past) {
    self_mask = f16_mask_input(ctx, n_kv, n_tokens, "dec.causal_mask", r.causal_mask);
  }
  ggml_tensor* cross_mask = nullptr;
  if (t_enc < cache.t_pad) {
    cross_mask = f16_mask_input(ctx, cache.t_pad, n_tokens, "dec.cross_mask", r.cross_mask);
  }
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 8192, "whisper decoder_kv");
  if (gf == nullptr) return r;
  ggml_tensor* x = embed(ctx, w, r.token_ids, ggml_get_rows(ctx, w.dec_pos, r.pos_ids), dumps, &r);
  auto write = [&](ggml_cgraph* g, int l, ggml_tensor* k, ggml_tensor* v) {
    const size_t layer_row = static_cast<size_t>(l) * static_cast<size_t>(cache.n_ctx);
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      seq2seq::copy_rows(ctx, g, dst, d, cache.n_ctx, l, n_past, src, n_tokens);
    }
    // The graph computes in insertion order, so these reads see the rows just written.
    return std::pair{cache_heads(ctx, cache.k_self, d, hp.dec.n_heads, n_kv, layer_row),
                     cache_heads(ctx, cache.v_self, d, hp.dec.n_heads, n_kv, layer_row)};
  };
  auto cross = [&](int l, ggml_tensor* n) {
    return mha_cross_cached(ctx, n, w.dec[static_cast<size_t>(l)], cache, l, cross_mask, hp.dec.n_heads, flash);
  };
  x = cached_layers(ctx, gf, x, w, hp, self_mask, flash, write, cross, dumps ? &r.blocks : nullptr);
  decoder_head(ctx, gf, x, w, raw_logits_only, dumps, r);
  r.graph = gf;
  return r;
}

StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                           const WhisperKvCache& cache, int capacity, int t_enc, bool flash) {
  StepGraph r;
  if (!seq2seq::make_step_inputs(ctx, kFamily, capacity, t_enc, cache.n_ctx, r)) return r;
  const int64_t d = hp.dec.d_model, heads = hp.dec.n_heads;
  // One layer's cached audio keys or values as [d, t_enc] rows: the step's own kernel
  // reads only the encoder's frames, so it needs no mask over the cache's padding.
  auto cross_rows = [&](ggml_tensor* cache_t, int l) {
    const size_t row = static_cast<size_t>(d) * ggml_element_size(cache_t);
    return ggml_view_2d(ctx, cache_t, d, t_enc, row, static_cast<size_t>(l) * static_cast<size_t>(cache.t_pad) * row);
  };
  const bool own_cross =
      step_cross_attention_fits(cross_rows(cache.k_cross, 0), cross_rows(cache.v_cross, 0), d / heads, heads);
  ggml_tensor* cross_mask = nullptr;
  if (!own_cross && t_enc < cache.t_pad) {
    cross_mask = f16_mask_input(ctx, cache.t_pad, 1, "step.cross_mask", r.cross_mask);
  }
  auto cross = [&](int l, ggml_tensor* n) {
    const WhisperDecBlock& b = w.dec[static_cast<size_t>(l)];
    if (!own_cross) return mha_cross_cached(ctx, n, b, cache, l, cross_mask, hp.dec.n_heads, flash);
    ggml_tensor* a = step_cross_attention(ctx, linear(ctx, n, b.cross.q), cross_rows(cache.k_cross, l),
                                          cross_rows(cache.v_cross, l), d / heads);
    return linear(ctx, a, b.cross.out);
  };
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 8192, "whisper step");
  if (gf == nullptr) return r;
  ggml_tensor* x = embed(ctx, w, r.token_id, ggml_get_rows(ctx, w.dec_pos, r.pos_id), false, nullptr);
  auto write = [&](ggml_cgraph* g, int l, ggml_tensor* k, ggml_tensor* v) {
    ggml_tensor* heads[2];
    int i = 0;
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      ggml_tensor* set = seq2seq::scatter_row(ctx, g, dst, d, cache.n_ctx, l, src, r.kv_idx);
      // Reading through the scatter orders the attention after it.
      heads[i++] = cache_heads(ctx, set, d, hp.dec.n_heads, capacity, 0);
    }
    return std::pair{heads[0], heads[1]};
  };
  if (own_cross && step_layers_fuse(w, hp)) {
    auto attend_cross = [&](int l, ggml_tensor* q) {
      return step_cross_attention(ctx, q, cross_rows(cache.k_cross, l), cross_rows(cache.v_cross, l), d / heads);
    };
    const size_t f = sizeof(float);
    auto layer_rows = [&](ggml_tensor* cache_t, int l) {
      const size_t row = static_cast<size_t>(d) * ggml_element_size(cache_t);
      return ggml_view_2d(ctx, cache_t, d, cache.n_ctx, row, static_cast<size_t>(l) * cache.n_ctx * row);
    };
    const bool own_self =
        flash && step_self_attention_fits(layer_rows(cache.k_self, 0), layer_rows(cache.v_self, 0), d / heads, heads);
    auto attend_self = [&](int l, ggml_tensor* qkv) {
      if (own_self) {
        return step_self_attention(ctx, qkv, layer_rows(cache.k_self, l), layer_rows(cache.v_self, l), r.kv_idx,
                                   r.mask, heads);
      }
      ggml_tensor* q = split_heads(ctx, ggml_view_1d(ctx, qkv, d, 0), heads);
      auto [kh, vh] = write(gf, l, ggml_view_1d(ctx, qkv, d, d * f), ggml_view_1d(ctx, qkv, d, 2 * d * f));
      return attend(ctx, q, kh, vh, r.mask, flash);
    };
    x = fused_step_layers(ctx, x, w, hp, attend_self, attend_cross);
  } else {
    x = cached_layers(ctx, gf, x, w, hp, r.mask, flash, write, cross, nullptr);
  }
  x = layer_norm(ctx, x, w.dec_norm);
  r.logits_raw = named(mul_mat_f32acc(ctx, w.token_embd, x), "step.logits_raw");
  ggml_set_output(r.logits_raw);
  ggml_build_forward_expand(gf, r.logits_raw);
  r.capacity = capacity;
  r.graph = gf;
  return r;
}

DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         int n_tokens, int t_enc, bool flash) {
  DecoderGraph r;
  if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
            static_cast<void*>(ctx), n_tokens, t_enc);
    return r;
  }
  if (n_tokens > hp.dec_max_positions) {
    log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", n_tokens,
            hp.dec_max_positions);
    return r;
  }
  const int64_t d = hp.dec.d_model;
  r.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  r.enc_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc), "dec.encoder_out");
  ggml_set_input(r.token_ids);
  ggml_set_input(r.enc_in);
  ggml_tensor* mask = nullptr;
  if (n_tokens >= 2) {
    mask = f16_mask_input(ctx, n_tokens, n_tokens, "dec.causal_mask", r.causal_mask);
  }
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 8192, "whisper decoder");
  if (gf == nullptr) return r;
  ggml_tensor* pos = ggml_view_2d(ctx, w.dec_pos, d, n_tokens, w.dec_pos->nb[1], 0);
  ggml_tensor* x = embed(ctx, w, r.token_ids, ggml_scale(ctx, pos, 1.0f), false, nullptr);
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    const WhisperDecBlock& b = w.dec[static_cast<size_t>(l)];
    ggml_tensor* n = layer_norm(ctx, x, b.self.norm);
    x = ggml_add(ctx, x, mha_decoder(ctx, n, n, b.self, mask, hp.dec.n_heads, flash));
    n = layer_norm(ctx, x, b.cross.norm);
    x = ggml_add(ctx, x, mha_decoder(ctx, n, r.enc_in, b.cross, nullptr, hp.dec.n_heads, flash));
    x = add_ffn(ctx, x, b.ffn);
  }
  decoder_head(ctx, gf, x, w, false, false, r);
  r.graph = gf;
  return r;
}

}  // namespace transcribe::whisper
