#include "engine/core/conformer_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/core/backends.h"
#include "engine/core/conformer.h"
#include "engine/core/conformer_keys.h"
#include "engine/core/family_load.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"
#include "ggml-backend.h"

namespace transcribe::conformer {

using debug::mark_tensor_for_dump;

// ---- weights ----

void find_decoder_block(weights::Finder& f, const DecoderNames& names, int layer, int64_t d_model, int64_t d_ff,
                        DecoderBlock& b) {
  const std::string p = names.layer_prefix + std::to_string(layer) + ".";
  const std::string out = std::string(".") + names.attn_out;
  const int64_t d = d_model;
  f.norm(b.norm_self, p + names.norm_self, d);
  f.linear(b.self_q, p + "self_attn.q", d, d);
  f.linear(b.self_k, p + "self_attn.k", d, d);
  f.linear(b.self_v, p + "self_attn.v", d, d);
  f.linear(b.self_o, p + "self_attn" + out, d, d);
  f.norm(b.norm_cross, p + names.norm_cross, d);
  f.linear(b.cross_q, p + "cross_attn.q", d, d);
  f.linear(b.cross_k, p + "cross_attn.k", d, d);
  f.linear(b.cross_v, p + "cross_attn.v", d, d);
  f.linear(b.cross_o, p + "cross_attn" + out, d, d);
  f.norm(b.norm_ff, p + names.norm_ff, d);
  f.linear(b.ff_up, p + names.ff_up, d, d_ff);
  f.linear(b.ff_down, p + names.ff_down, d_ff, d);
}

void find_decoder(weights::Finder& f, const DecoderNames& names, int n_layers, int64_t d_model, int64_t d_ff,
                  int64_t positions, DecoderWeights& w) {
  f.get(w.pos_emb, "dec.embed.pos_enc", weights::f32_types(), {d_model, positions});
  f.norm(w.embed_norm, "dec.embed.norm", d_model);
  w.blocks.assign(static_cast<size_t>(std::max(n_layers, 0)), {});
  for (int l = 0; l < n_layers && f.ok(); ++l) {
    find_decoder_block(f, names, l, d_model, d_ff, w.blocks[static_cast<size_t>(l)]);
  }
  f.norm(w.final_norm, names.final_norm, d_model);
}

// ---- cache ----

void DecoderKvCache::free() {
  release();
  n_filled = t_enc = 0;
}

bool init_decoder_kv_cache(DecoderKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d_model,
                           int32_t n_layers, int32_t n_batch, ggml_type type, const char* family) {
  cache.free();
  n_batch = std::max(n_batch, 1);
  char tag[64];
  std::snprintf(tag, sizeof tag, "%s kv_cache%s", family, n_batch > 1 ? "(batched)" : "");
  const int64_t row = int64_t{d_model} * n_layers * n_batch;
  if (!cache.alloc(backend, row * n_ctx, row * t_enc, type, tag)) return false;
  cache.n_ctx = n_ctx;
  cache.t_enc = t_enc;
  cache.n_batch = n_batch;
  if (n_batch == 1) {
    log_msg(TRANSCRIBE_LOG_INFO,
            "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", family,
            static_cast<double>(cache.bytes()) / 1048576.0, ggml_type_name(type), n_ctx, n_layers, t_enc, n_layers);
  }
  return true;
}

void find_encoder_and_projection(weights::Finder& f, const FrontendKeys& fe, const EncoderKeys& enc, const char* proj,
                                 int64_t d_dec, EncoderDecoderWeights& w) {
  find_encoder(f, enc, fe.fe_num_mels, w.pre, w.blocks);
  if (proj != nullptr) f.linear(w.proj, proj, enc.enc_d_model, d_dec);
}

transcribe_status load_encoder_decoder(EncoderDecoderModel& m, Loader& loader,
                                       const transcribe_model_load_params* params, const Arch& arch, const char* family,
                                       const FrontendKeys& fe, const EncoderKeys& enc, const LoadSteps& steps) {
  const int64_t t0 = ggml_time_us();
  const char* variant = steps.variant != nullptr ? steps.variant : family;
  if (auto s = load_common::begin_load(m, m.vocab, loader, arch, variant)) return s;
  if (auto s = steps.read_hparams()) return s;
  if (auto s = install_mel_frontend(loader, fe, family, m.frontend)) return s;
  if (auto s = load_common::load_weights(loader, params, family, m, steps.build_weights)) return s;
  if (steps.placed) steps.placed();
  if (auto s = prepare_encoder_blocks(m, m.w.blocks, enc.enc_d_model, family)) return s;
  m.load_time_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

void read_decoder_keys(KvReader& r, const std::string& prefix, const DecoderKeyNames& names, DecoderKeys& k) {
  r.u32(prefix + "n_layers", k.dec_n_layers);
  r.u32(prefix + names.d_model, k.dec_d_model);
  r.u32(prefix + "n_heads", k.dec_n_heads);
  r.u32(prefix + names.d_ff, k.dec_d_ff);
  r.u32(prefix + names.max_position, k.dec_max_position);
  r.str(prefix + "activation", k.dec_activation);
}

transcribe_status check_decoder_keys(const DecoderKeys& k, const char* family) {
  if (k.dec_n_layers < 1 || k.dec_d_model < 1 || k.dec_n_heads < 1 || k.dec_d_ff < 1 || k.dec_max_position < 1) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: decoder hparams must be positive", family);
  }
  if (k.dec_d_model % k.dec_n_heads != 0) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: decoder d_model (%d) not divisible by n_heads (%d)", family,
                     k.dec_d_model, k.dec_n_heads);
  }
  return check_decoder_activation(k.dec_activation, family);
}

DecoderDims decoder_dims(const DecoderKeys& k) {
  return {k.dec_n_layers, k.dec_d_model, k.dec_n_heads, k.dec_activation == "relu"};
}

EncoderDecoderSession::~EncoderDecoderSession() { kv.free(); }

void start_session(EncoderDecoderSession& s, const GgmlModel& m, const transcribe_session_params* params) {
  s.n_ctx = requested_n_ctx(params);
  s.flash_enc = m.plan.primary_kind != kind_metal;
  s.flash_dec = true;
  flash::apply_env_overrides(s.flash_enc, s.flash_dec);
}

// ---- graph pieces ----

namespace {

ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_input(t);
  return named(t, name);
}

void observe(const DecoderObserver& o, int layer, const char* stage, ggml_tensor* t) {
  if (o.fn != nullptr) o.fn(o.user, layer, stage, t);
}

}  // namespace

ggml_tensor* attention_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale, bool flash) {
  if (flash) {
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, Tq, B]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    return out;
  }
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H, B]
  scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, H, B]
  return ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3);  // [hd, H, Tq, B]
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, int64_t hd,
                    bool flash) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* out = ggml_cont(ctx, attention_heads(ctx, q, k, v, mask, scale, flash));
  return ggml_reshape_3d(ctx, out, out->ne[0] * out->ne[1], out->ne[2], out->ne[3]);
}

ggml_tensor* query_heads(ggml_context* ctx, ggml_tensor* x, const weights::Affine& proj, int64_t hd, int64_t h) {
  ggml_tensor* y = linear(ctx, x, proj);
  const int64_t t = y->ne[1], n = y->ne[2];
  return ggml_permute(ctx, ggml_reshape_4d(ctx, y, hd, h, t, n), 0, 2, 1, 3);
}

ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* t, int64_t hd, int64_t h, int64_t len, int64_t b, int64_t rows,
                         int64_t offset_rows) {
  const size_t es = ggml_element_size(t);
  const size_t row = static_cast<size_t>(hd * h) * es;
  return ggml_view_4d(ctx, t, hd, len, h, b, row, static_cast<size_t>(hd) * es, static_cast<size_t>(rows) * row,
                      static_cast<size_t>(offset_rows) * row);
}

ggml_tensor* decoder_feed_forward(ggml_context* ctx, ggml_tensor* x, const DecoderBlock& b, bool relu) {
  ggml_tensor* h = linear(ctx, x, b.ff_up);
  h = relu ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
  return linear(ctx, h, b.ff_down);
}

ggml_tensor* decoder_embed(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* ids, ggml_tensor* pos,
                           ggml_tensor** tok_out, ggml_tensor** pos_out) {
  ggml_tensor* tok = named(ggml_get_rows(ctx, w.token_emb, ids), "dec.token_emb");
  ggml_tensor* p = named(ggml_get_rows(ctx, w.pos_emb, pos), "dec.pos_emb");
  if (tok_out != nullptr) *tok_out = tok;
  if (pos_out != nullptr) *pos_out = p;
  return named(layer_norm(ctx, ggml_add(ctx, tok, p), w.embed_norm), "dec.embed_norm");
}

ggml_tensor* decoder_head(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* x, ggml_tensor** before_head) {
  x = named(layer_norm(ctx, x, w.final_norm), "dec.out_before_head");
  if (before_head != nullptr) *before_head = x;
  ggml_tensor* head = w.head.w != nullptr ? w.head.w : w.token_emb;
  return named(linear(ctx, x, head, w.head.b), "dec.logits_raw");
}

ggml_tensor* cross_attend_cached(ggml_context* ctx, ggml_tensor* h, const DecoderKvCache& cache,
                                 const weights::Affine& q_proj, const weights::Affine& o_proj, int32_t n_heads,
                                 int32_t d_model, int32_t layer, int32_t t_enc, bool flash) {
  const int64_t hd = d_model / n_heads;
  ggml_tensor* q = query_heads(ctx, h, q_proj, hd, n_heads);
  const int64_t off = int64_t{layer} * t_enc;
  ggml_tensor* k = cache_heads(ctx, cache.k_cross, hd, n_heads, t_enc, 1, t_enc, off);
  ggml_tensor* v = cache_heads(ctx, cache.v_cross, hd, n_heads, t_enc, 1, t_enc, off);
  ggml_tensor* a = attend(ctx, q, k, v, nullptr, hd, flash);
  return linear(ctx, ggml_reshape_2d(ctx, a, d_model, a->ne[1]), o_proj);
}

namespace {

// The self-attention keys and values a layer attends over, read after its writes.
struct SelfKv {
  ggml_tensor* k;
  ggml_tensor* v;
};

// The layers of the one-utterance graphs. `write` stores the layer's new keys and values
// [d, T] and returns the views the attention reads.
template <class Write>
ggml_tensor* decoder_layers(ggml_context* ctx, ggml_tensor* x, const DecoderWeights& w, const DecoderDims& dims,
                            const DecoderKvCache& cache, ggml_tensor* mask, int32_t t_enc, bool flash, Write write,
                            const DecoderObserver& observer) {
  const int64_t dd = dims.d_model, h = dims.n_heads, hd = dd / h;
  for (int l = 0; l < dims.n_layers; ++l) {
    const DecoderBlock& b = w.blocks[static_cast<size_t>(l)];
    ggml_tensor* n = layer_norm(ctx, x, b.norm_self);
    ggml_tensor* q = query_heads(ctx, n, b.self_q, hd, h);
    const SelfKv kv = write(l, linear(ctx, n, b.self_k), linear(ctx, n, b.self_v));
    ggml_tensor* a = attend(ctx, q, kv.k, kv.v, mask, hd, flash);
    a = linear(ctx, ggml_reshape_2d(ctx, a, dd, a->ne[1]), b.self_o);
    observe(observer, l, "self_attn", a);
    x = ggml_add(ctx, x, a);
    n = layer_norm(ctx, x, b.norm_cross);
    a = cross_attend_cached(ctx, n, cache, b.cross_q, b.cross_o, dims.n_heads, dims.d_model, l, t_enc, flash);
    observe(observer, l, "cross_attn", a);
    x = ggml_add(ctx, x, a);
    n = layer_norm(ctx, x, b.norm_ff);
    a = decoder_feed_forward(ctx, n, b, dims.relu);
    observe(observer, l, "ffn", a);
    x = ggml_add(ctx, x, a);
    observe(observer, l, "out", x);
  }
  return x;
}

}  // namespace

// ---- graphs ----

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderDims& dims,
                                  const DecoderKvCache& cache, int32_t t_max, int32_t n, const char* family) {
  CrossKvGraph r;
  if (ctx == nullptr || t_max <= 0 || n <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d, n=%d)", family, static_cast<void*>(ctx),
            t_max, n);
    return r;
  }
  const int64_t dd = dims.d_model;
  r.enc_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dd, t_max, n), "dec.encoder_out");
  ggml_cgraph* gf = seq2seq::new_graph(ctx, n > 1 ? 8192 : 4096, (std::string(family) + " cross_kv").c_str());
  if (gf == nullptr) return r;
  const int64_t slab = dd * t_max * n;
  for (int l = 0; l < dims.n_layers; ++l) {
    const DecoderBlock& b = w.blocks[static_cast<size_t>(l)];
    for (auto [proj, dst] : {std::pair{&b.cross_k, cache.k_cross}, std::pair{&b.cross_v, cache.v_cross}}) {
      const size_t es = ggml_element_size(dst);
      ggml_tensor* view = ggml_view_3d(ctx, dst, dd, t_max, n, dd * es, static_cast<size_t>(t_max * dd) * es,
                                       static_cast<size_t>(l * slab) * es);
      ggml_build_forward_expand(gf, ggml_cpy(ctx, linear(ctx, r.enc_in, *proj), view));
    }
  }
  r.graph = gf;
  return r;
}

DecoderKvGraph build_decoder_kv_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderDims& dims,
                                      const DecoderKvCache& cache, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                      bool argmax_mode, bool log_softmax, bool flash, const DecoderObserver& observer,
                                      const char* family) {
  DecoderKvGraph r;
  if (!seq2seq::decoder_args_ok(ctx, family, n_tokens, t_enc)) return r;
  const int32_t n_kv = n_past + n_tokens;
  // Writing past the cache would corrupt the next layer's rows.
  if (n_past < 0 || n_kv > cache.n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: n_past=%d + n_tokens=%d exceeds kv_cache.n_ctx=%d", family, n_past,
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
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 8192, (std::string(family) + " decoder_kv").c_str());
  if (gf == nullptr) return r;
  ggml_tensor* x = decoder_embed(ctx, w, r.token_ids, r.pos_ids, &r.token_emb, &r.pos_emb);
  r.embed_norm = x;
  mark_tensor_for_dump(r.token_emb);
  mark_tensor_for_dump(r.pos_emb);
  mark_tensor_for_dump(r.embed_norm);
  const int64_t dd = dims.d_model, h = dims.n_heads, hd = dd / h;
  auto write = [&](int l, ggml_tensor* k, ggml_tensor* v) {
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      const size_t off = static_cast<size_t>(dd * (int64_t{l} * cache.n_ctx + n_past)) * ggml_element_size(dst);
      ggml_tensor* view = ggml_view_1d(ctx, dst, dd * n_tokens, off);
      ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, src, dd * n_tokens), view));
    }
    // The graph computes in insertion order, so these reads see the rows just written.
    const int64_t layer_rows = int64_t{l} * cache.n_ctx;
    return SelfKv{cache_heads(ctx, cache.k_self, hd, h, n_kv, 1, cache.n_ctx, layer_rows),
                  cache_heads(ctx, cache.v_self, hd, h, n_kv, 1, cache.n_ctx, layer_rows)};
  };
  x = decoder_layers(ctx, x, w, dims, cache, mask, t_enc, flash, write, observer);
  r.logits_raw = mark_tensor_for_dump(decoder_head(ctx, w, x, &r.before_head));
  mark_tensor_for_dump(r.before_head);
  if (argmax_mode) {
    r.logits = r.logits_raw;
    ggml_tensor* last = r.logits_raw;
    if (n_tokens > 1) {
      last =
          ggml_view_1d(ctx, r.logits_raw, r.logits_raw->ne[0], static_cast<size_t>(n_tokens - 1) * r.logits_raw->nb[1]);
    }
    r.argmax = named(ggml_argmax(ctx, ggml_cont(ctx, last)), "dec.argmax");
    ggml_set_output(r.argmax);
    ggml_set_output(r.logits);
    ggml_build_forward_expand(gf, r.argmax);
  } else {
    r.logits = log_softmax ? named(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits") : r.logits_raw;
    ggml_set_output(r.logits_raw);  // read back by dumps and tests
    ggml_set_output(r.logits);
    ggml_build_forward_expand(gf, r.logits);
  }
  r.graph = gf;
  return r;
}

DecoderStepGraph build_decoder_step_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderDims& dims,
                                          const DecoderKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash,
                                          const char* family) {
  DecoderStepGraph r;
  if (!seq2seq::make_step_inputs(ctx, family, max_n_kv, t_enc, cache.n_ctx, r.token_id, r.pos_id, r.kv_idx, r.mask)) {
    return r;
  }
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 8192, (std::string(family) + " step").c_str());
  if (gf == nullptr) return r;
  const int64_t dd = dims.d_model, h = dims.n_heads, hd = dd / h;
  auto write = [&](int l, ggml_tensor* k, ggml_tensor* v) {
    ggml_tensor* out[2];
    int i = 0;
    for (auto [src, dst] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
      ggml_tensor* set = seq2seq::scatter_row(ctx, gf, dst, dd, cache.n_ctx, l, src, r.kv_idx);
      // Reading through the write orders the attention after it.
      out[i++] = cache_heads(ctx, set, hd, h, max_n_kv, 1, cache.n_ctx, 0);
    }
    return SelfKv{out[0], out[1]};
  };
  ggml_tensor* x = decoder_embed(ctx, w, r.token_id, r.pos_id, nullptr, nullptr);
  x = decoder_layers(ctx, x, w, dims, cache, r.mask, t_enc, flash, write, DecoderObserver{});
  r.argmax = named(ggml_argmax(ctx, decoder_head(ctx, w, x, nullptr)), "step.argmax");
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(gf, r.argmax);
  r.max_n_kv = max_n_kv;
  r.graph = gf;
  return r;
}

// ---- inputs and outputs ----

void set_prompt_inputs(const DecoderKvGraph& g, const std::vector<int32_t>& prompt) {
  const int32_t n = static_cast<int32_t>(prompt.size());
  std::vector<int32_t> pos(prompt.size());
  for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (g.causal_mask == nullptr) return;
  std::vector<float> mask(static_cast<size_t>(n) * static_cast<size_t>(n));
  for (int32_t q = 0; q < n; ++q) {
    for (int32_t k = 0; k < n; ++k) mask[static_cast<size_t>(q * n + k)] = k <= q ? 0.0f : -1e9f;
  }
  ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
}

int32_t last_row_argmax(const DecoderKvGraph& g) {
  if (g.argmax != nullptr) return read_argmax(g.argmax);
  std::vector<float> row(static_cast<size_t>(g.logits->ne[0]));
  const size_t last = static_cast<size_t>(g.logits->ne[1] - 1) * g.logits->nb[1];
  ggml_backend_tensor_get(g.logits, row.data(), last, row.size() * sizeof(float));
  return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

std::vector<ggml_fp16_t> step_mask(int32_t max_n_kv, int32_t n_open) {
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(std::max(max_n_kv, 0)), ggml_fp32_to_fp16(-INFINITY));
  for (int32_t i = 0; i < n_open && i < max_n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  return mask;
}

void set_step_inputs(const DecoderStepGraph& g, int32_t token, int32_t n_past, std::vector<ggml_fp16_t>& mask) {
  const int64_t row = n_past;
  mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
  // Every input is written before each compute: the scheduler may reuse input memory.
  ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
  ggml_backend_tensor_set(g.pos_id, &n_past, 0, sizeof n_past);
  ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

int32_t read_argmax(const ggml_tensor* t) {
  int32_t id = -1;
  ggml_backend_tensor_get(t, &id, 0, sizeof id);
  return id;
}

}  // namespace transcribe::conformer
