#include "engine/core/audio_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/core/backends.h"
#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::audio_lm {

transcribe_status check_positive(const char* family, const char* what, std::initializer_list<int32_t> sizes) {
  for (int32_t v : sizes) {
    if (v < 1) return fail("%s: %s hparams must be positive", family, what);
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_divisible(const char* family, const char* a_name, int32_t a, const char* b_name, int32_t b) {
  if (a % b == 0) return TRANSCRIBE_OK;
  return fail("%s: %s (%d) not divisible by %s (%d)", family, a_name, a, b_name, b);
}

transcribe_status check_one_of(const char* family, const char* what, const std::string& value,
                               std::initializer_list<const char*> allowed, const char* note) {
  for (const char* a : allowed) {
    if (value == a) return TRANSCRIBE_OK;
  }
  if (note != nullptr) return fail("%s: unsupported %s \"%s\" (only %s)", family, what, value.c_str(), note);
  return fail("%s: unsupported %s \"%s\"", family, what, value.c_str());
}

ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_input(t);
  if (name != nullptr) ggml_set_name(t, name);
  return t;
}

ggml_tensor* tap(ggml_tensor* t, const char* name) {
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  return debug::mark_tensor_for_dump(t);
}

void expand_all(ggml_cgraph* gf, const std::vector<ggml_tensor*>& taps) {
  for (ggml_tensor* t : taps) {
    if (t != nullptr) ggml_build_forward_expand(gf, t);
  }
}

ggml_cgraph* output_graph(ggml_context* ctx, ggml_tensor* out, size_t nodes, const char* who,
                          const std::vector<ggml_tensor*>& taps) {
  ggml_cgraph* gf = seq2seq::output_graph(ctx, out, nodes, who);
  if (gf != nullptr) expand_all(gf, taps);
  return gf;
}

namespace {

ggml_tensor* embed_scaled(ggml_context* ctx, const LmView& lm, ggml_tensor* x) {
  return lm.embed_scale != 1.0f ? ggml_scale(ctx, x, lm.embed_scale) : x;
}

// One layer over x, the causal_lm block unless the family brings its own.
ggml_tensor* layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LmView& lm,
                   const causal_lm::BlockParams& params, const LayerCall& c) {
  if (lm.layer) return lm.layer(ctx, gf, x, c);
  const causal_lm::BlockView& v = (*lm.layers)[static_cast<size_t>(c.layer)];
  if (c.step) {
    if (c.batched) {
      return causal_lm::block_step_batched(ctx, gf, x, v, params, *c.kv, c.layer, c.kv_len, c.mask, c.positions,
                                           c.row_idx, c.flash);
    }
    return causal_lm::block_step(ctx, gf, x, v, params, *c.kv, c.layer, c.kv_len, c.mask, c.positions, c.row_idx,
                                 c.flash);
  }
  if (c.batched) {
    return causal_lm::block_prefill_batched(ctx, gf, x, v, params, *c.kv, c.layer, c.kv_len, c.mask, c.positions,
                                            c.flash);
  }
  causal_lm::BlockOpts opts;
  opts.flash = c.flash;
  opts.last_row_only = c.last_row_only;
  return causal_lm::block_prefill(ctx, gf, x, v, params, *c.kv, c.layer, c.kv_len, c.mask, c.positions, opts);
}

// x through every layer, each called as `c` says with its own index; null when one fails.
ggml_tensor* all_layers(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LmView& lm, LayerCall c) {
  const causal_lm::BlockParams& params = lm.shape;
  for (c.layer = 0; c.layer < lm.shape.n_layers && x != nullptr; ++c.layer) x = layer(ctx, gf, x, lm, params, c);
  return x;
}

bool cache_fits(const char* family, const char* what, const causal_lm::KvCache& kv, int32_t need) {
  if (kv.k == nullptr || kv.v == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: kv_cache not initialized", family, what);
    return false;
  }
  if (need > kv.n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: %s=%d exceeds kv_cache.n_ctx=%d", family, what,
            std::string_view(what) == "decoder" ? "T_prompt" : "max_n_kv", need, kv.n_ctx);
    return false;
  }
  return true;
}

}  // namespace

ModelBase::~ModelBase() {
  safe_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  gate_up.free();
  // The weights, then the plan's backends (last first), go with GgmlModel.
}

SessionBase::~SessionBase() {
  kv.free();
  kv_batched.free();
}

ggml_backend_sched_t ensure_sched(SessionBase& s) {
  const auto* m = static_cast<const ModelBase*>(s.model);
  return lazy_sched(s.sched, m != nullptr ? &m->plan : nullptr);
}

transcribe_status reset_ctx(SessionBase& s, size_t mib) {
  return renew_ctx(&s.compute_ctx, mib) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status begin_load(ModelBase& m, const Loader& loader, const Arch& arch, const char* default_variant,
                             const Invariants& invariants) {
  m.backend_name.clear();
  m.caps.native_sample_rate = 16000;
  m.caps.max_timestamp_kind = invariants.max_timestamp_kind;
  m.caps.supports_translate = invariants.translate ? 1 : 0;
  m.caps.supports_streaming = invariants.streaming ? 1 : 0;
  m.caps.family_flag = invariants.family_flag;
  m.features |= invariants.features;
  return load_common::begin_load(m, m.vocab, loader, arch, default_variant);
}

void set_context_budget(transcribe_model& m, const LmShape& lm, int32_t prompt_positions, int32_t output_positions,
                        double audio_ms_per_position) {
  ContextBudget& b = m.context_budget;
  b.present = 1;
  b.context_positions = lm.max_positions;
  b.reserved_prompt_positions = prompt_positions;
  b.reserved_output_positions = output_positions;
  b.audio_ms_per_position = audio_ms_per_position;
  b.kv_elements_per_position = int64_t{2} * lm.n_kv_heads * lm.head_dim * lm.n_layers;
}

transcribe_status find_chat_tokens(const Tokenizer& tok, const char* family, ChatTokens& chat, bool full) {
  for (auto [piece, slot] : {std::pair{"<|im_start|>", &chat.im_start}, std::pair{"<|im_end|>", &chat.im_end},
                             std::pair{"\xC4\x8A", &chat.newline}, std::pair{"system", &chat.system},
                             std::pair{"user", &chat.user}, std::pair{"assistant", &chat.assistant}}) {
    if (!full && (slot == &chat.newline || slot == &chat.system)) continue;
    *slot = tok.find(piece);
    if (*slot < 0)
      return log_error(TRANSCRIBE_ERR_GGUF, "%s: chat-template piece \"%s\" not in tokenizer", family, piece);
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_vocab(const ModelBase& m, int32_t dec_vocab, const char* family, int32_t& tok_vocab,
                              int32_t& bos, int32_t& eos) {
  tok_vocab = static_cast<int32_t>(m.vocab.size());
  bos = m.vocab.bos_id();
  eos = m.vocab.eos_id();
  if (tok_vocab != dec_vocab)
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", family, tok_vocab,
                     dec_vocab);
  if (eos < 0) return log_error(TRANSCRIBE_ERR_GGUF, "%s: GGUF tokenizer has no eos_token_id", family);
  return TRANSCRIBE_OK;
}

ggml_tensor* gelu_stem(ggml_context* ctx, ggml_tensor* x, const weights::Affine& conv, int stride, int pad) {
  ggml_tensor* y = conformer::conv_1d_f32(ctx, conv.w, x, stride, pad, 1);
  y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  y = ggml_add(ctx, y, ggml_reshape_2d(ctx, conv.b, 1, conv.b->ne[0]));
  return ggml_gelu_erf(ctx, y);
}

void find_gelu_stem(weights::Finder& f, int64_t mels, int64_t width, weights::Affine& conv0, weights::Affine& conv1) {
  conv0.w = f.conv("enc.conv.0.weight", {3, mels, width});
  conv0.b = f.f32("enc.conv.0.bias", {width});
  conv1.w = f.conv("enc.conv.1.weight", {3, width, width});
  conv1.b = f.f32("enc.conv.1.bias", {width});
}

ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                               float scale, bool flash) {
  if (flash) {
    v = ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
    ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
    return o;
  }
  ggml_tensor* scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);  // [Tk, Tq, H, B]
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));                          // [Tk, Dh, H, B]
  return ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3);
}

void find_enc_layer(weights::Finder& f, const std::string& p, int64_t d, int64_t ff, EncLayer& b, bool k_bias) {
  f.norm(b.norm_attn, p + "norm_attn", d);
  f.linear(b.q, p + "attn.q", d, d);
  if (k_bias) {
    f.linear(b.k, p + "attn.k", d, d);
  } else {
    f.get(b.k.w, p + "attn.k.weight", weights::matrix_types(), {d, d});
  }
  f.linear(b.v, p + "attn.v", d, d);
  f.linear(b.out, p + "attn.out", d, d);
  f.norm(b.norm_ffn, p + "norm_ffn", d);
  f.linear(b.fc1, p + "ffn.fc1", d, ff);
  f.linear(b.fc2, p + "ffn.fc2", ff, d);
}

void read_lm_shape(KvReader& r, const LmKeys& keys, LmShape& s) {
  const std::string& p = keys.prefix;
  r.u32(p + "n_layers", s.n_layers);
  r.u32(p + keys.hidden, s.hidden);
  r.u32(p + keys.intermediate, s.intermediate);
  r.u32(p + "n_heads", s.n_heads);
  r.u32(p + "n_kv_heads", s.n_kv_heads);
  r.u32(p + "head_dim", s.head_dim);
  r.f32(p + "rms_norm_eps", s.rms_eps);
  r.f32(p + "rope_theta", s.rope_theta);
  r.u32(p + "max_position_embeddings", s.max_positions);
  r.u32(p + "vocab_size", s.vocab);
}

transcribe_status check_lm_shape(const char* family, const LmShape& s, const char* heads) {
  if (auto st = check_positive(family, "decoder",
                               {s.n_layers, s.hidden, s.n_heads, s.n_kv_heads, s.head_dim, s.intermediate})) {
    return st;
  }
  return check_divisible(family, heads, s.n_heads, "n_kv_heads", s.n_kv_heads);
}

transcribe_status read_mel_window_keys(const gguf_context* ctx, const char* family, MelWindowKeys& w) {
  for (auto [key, out] :
       {std::pair{"stt.frontend.chunk_length", &w.chunk_length}, std::pair{"stt.frontend.n_samples", &w.n_samples},
        std::pair{"stt.frontend.nb_max_frames", &w.nb_max_frames}}) {
    uint32_t v = 0;
    const int r = read_uint32_kv(ctx, key, v);
    if (r == kv_wrong_type) return log_error(TRANSCRIBE_ERR_GGUF, "%s: \"%s\" has wrong type", family, key);
    if (r == kv_read) *out = static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX));
  }
  return TRANSCRIBE_OK;
}

transcribe_status mel_config(const Loader& loader, const FrontendKeys& fe, const char* family, MelConfig& c) {
  c = load_common::mel_config(fe);
  c.window = fe.fe_window;
  c.normalize = fe.fe_normalize;
  return load_common::read_mel_tables(loader, family, c);
}

void read_mel_keys(KvReader& r, MelKeys& k, const char* default_norm) {
  load_common::read_frontend_keys(r, k, true);
  r.opt_str("stt.frontend.mel_norm", default_norm, k.mel_norm);
  r.flag("stt.frontend.center", k.center);
}

transcribe_status load_mel_frontend(const Loader& loader, const FrontendKeys& keys, const char* family,
                                    std::optional<MelFrontend>& fe, const std::function<void(MelConfig&)>& adjust) {
  MelConfig c;
  if (auto s = mel_config(loader, keys, family, c)) return s;
  if (adjust) adjust(c);
  fe.emplace(c);
  return TRANSCRIBE_OK;
}

void find_layer(weights::Finder& f, const LmShape& s, const LayerLookup& how, const char* family, int l, LmLayer& b) {
  using Name = weights::LayerName;
  const int64_t H = s.hidden, I = s.intermediate, hd = s.head_dim;
  const int64_t Q = hd * s.n_heads, KV = hd * s.n_kv_heads;
  const char* p = how.prefix;
  b.attn_norm_w = f.f32(Name(p, l, "norm_attn.weight"), {H});
  b.ffn_norm_w = f.f32(Name(p, l, "norm_ffn.weight"), {H});
  b.q_w = f.matrix(Name(p, l, "attn.q.weight"), {H, Q});
  b.k_w = f.matrix(Name(p, l, "attn.k.weight"), {H, KV});
  b.v_w = f.matrix(Name(p, l, "attn.v.weight"), {H, KV});
  b.o_w = f.matrix(Name(p, l, "attn.o.weight"), {Q, H});
  if (how.qk_norm) {
    b.q_norm_w = f.f32(Name(p, l, "attn.q_norm.weight"), {hd});
    b.k_norm_w = f.f32(Name(p, l, "attn.k_norm.weight"), {hd});
  }
  b.gate = f.matrix(Name(p, l, "ffn.gate.weight"), {H, I});
  b.up = f.matrix(Name(p, l, "ffn.up.weight"), {H, I});
  b.down_w = f.matrix(Name(p, l, "ffn.down.weight"), {I, H});
  if (how.mismatch_what != nullptr && f.ok() && b.gate->type != b.up->type) {
    if (how.mismatch_types) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: %sffn gate/up dtype mismatch at %s %d (%d vs %d)", family, how.mismatch_stack,
              how.mismatch_what, l, static_cast<int>(b.gate->type), static_cast<int>(b.up->type));
    } else {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: %sffn gate/up dtype mismatch at %s %d", family, how.mismatch_stack,
              how.mismatch_what, l);
    }
    f.fail();
  }
}

ggml_tensor* find_token_embd(ggml_context* ctx, const LmShape& s, const char* family) {
  // Fetched by name with any type: the lookup and the head read it whatever its quantisation.
  ggml_tensor* t = ggml_get_tensor(ctx, "dec.token_embd.weight");
  if (t == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"dec.token_embd.weight\"", family);
    return nullptr;
  }
  for (int i : {0, 1}) {
    const int64_t want = i == 0 ? s.hidden : s.vocab;
    if (t->ne[i] != want) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: dec.token_embd.weight ne[%d]=%lld, expected %lld", family, i,
              static_cast<long long>(t->ne[i]), static_cast<long long>(want));
      return nullptr;
    }
  }
  return t;
}

ggml_tensor* final_norm(ggml_context* ctx, const LmView& lm, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, lm.shape.rms_eps), lm.output_norm);
}

ggml_tensor* project(ggml_context* ctx, const LmView& lm, ggml_tensor* y) {
  ggml_tensor* w = lm.output != nullptr ? lm.output : lm.token_embd;
  ggml_tensor* logits = ggml_mul_mat(ctx, w, y);
  if (lm.head_f32_acc && (w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16)) {
    ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
  }
  return lm.logits_div != 1.0f ? ggml_scale(ctx, logits, 1.0f / lm.logits_div) : logits;
}

ggml_tensor* head(ggml_context* ctx, const LmView& lm, ggml_tensor* x) { return project(ctx, lm, final_norm(ctx, lm, x)); }

PrefillGraph build_prefill_graph(ggml_context* ctx, const LmView& lm, const causal_lm::KvCache& kv, int32_t t_prompt,
                                 int32_t n_audio, int32_t prefix_len, int32_t suffix_len, bool flash,
                                 bool last_row_only, int32_t seq, int32_t n_seq) {
  const char* fam = lm.family;
  if (ctx == nullptr || t_prompt <= 0 || n_audio < lm.min_audio || n_audio < 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: invalid arg (T_prompt=%d, %s=%d)", fam, t_prompt, lm.audio_word,
            n_audio);
    return {};
  }
  if (prefix_len < 0 || suffix_len < 0 || prefix_len + n_audio + suffix_len != t_prompt) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: prefix_len(%d) + %s(%d) + suffix_len(%d) != T_prompt(%d)", fam,
            prefix_len, lm.audio_word, n_audio, suffix_len, t_prompt);
    return {};
  }
  if (!cache_fits(fam, "decoder", kv, t_prompt)) return {};
  const int64_t H = lm.shape.hidden;
  PrefillGraph r;
  r.t_prompt = t_prompt;
  r.n_audio = n_audio;
  r.prefix_len = prefix_len;
  r.suffix_len = suffix_len;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.input_ids");
  if (n_audio > 0) r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, n_audio), "dec.audio_in");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.positions");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.attn_mask");
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: ggml_new_graph_custom failed", fam);
    return {};
  }
  ggml_tensor* e = ggml_get_rows(ctx, lm.token_embd, r.input_ids);
  if (lm.token_emb_name != nullptr) r.token_emb = tap(e, lm.token_emb_name);
  // The placeholders' own embeddings are replaced by the audio rows.
  ggml_tensor* x = e;
  if (n_audio > 0) {
    x = r.audio_in;
    if (prefix_len > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, H, prefix_len, e->nb[1], 0), x, 1);
    if (suffix_len > 0) {
      const size_t off = static_cast<size_t>(t_prompt - suffix_len) * e->nb[1];
      x = ggml_concat(ctx, x, ggml_view_2d(ctx, e, H, suffix_len, e->nb[1], off), 1);
    }
  }
  if (lm.injected_name != nullptr && (n_audio > 0 || r.token_emb == nullptr)) {
    r.audio_injected = x = tap(x, lm.injected_name);
  } else {
    r.audio_injected = x;
  }
  x = embed_scaled(ctx, lm, x);
  const causal_lm::BlockParams& params = lm.shape;
  const int n = lm.shape.n_layers;
  char name[64];
  for (int l = 0; l < n; ++l) {
    LayerCall c;
    c.kv = &kv;
    c.layer = l;
    c.kv_len = t_prompt;
    c.mask = r.attn_mask;
    c.positions = r.positions;
    c.flash = flash;
    c.last_row_only = last_row_only && l == n - 1;
    if (lm.layer || n_seq == 1) {
      x = layer(ctx, r.graph, x, lm, params, c);
    } else {
      causal_lm::BlockOpts opts;
      opts.flash = flash;
      opts.last_row_only = c.last_row_only;
      opts.seq = seq;
      opts.n_seq = n_seq;
      x = causal_lm::block_prefill(ctx, r.graph, x, (*lm.layers)[static_cast<size_t>(l)], params, kv, l, t_prompt,
                                   r.attn_mask, r.positions, opts);
    }
    if (x == nullptr) return {};
    const bool first = l == 0, mid = lm.tap_mid_layer && l == n / 2 && l != 0, last = l == n - 1 && l != 0;
    if (first || mid || last) {
      std::snprintf(name, sizeof name, "dec.block.%d.out", l);
      tap(x, name);
      if (first) r.block0_out = x;
      if (mid) r.block_mid_out = x;
      if (last) r.block_last_out = x;
    }
  }
  if (n == 1) r.block_last_out = r.block0_out;
  ggml_tensor* y = r.out_before_head = tap(final_norm(ctx, lm, x), "dec.out_before_head");
  // Only the last position's logits are needed.
  if (y->ne[1] > 1) y = ggml_view_2d(ctx, y, H, 1, y->nb[1], static_cast<size_t>(y->ne[1] - 1) * y->nb[1]);
  r.logits = tap(ggml_reshape_1d(ctx, project(ctx, lm, y), lm.shape.vocab), lm.logits_name);
  ggml_set_output(r.logits);
  ggml_build_forward_expand(r.graph, r.logits);
  expand_all(r.graph,
             {r.token_emb, r.audio_injected, r.block0_out, r.block_mid_out, r.block_last_out, r.out_before_head});
  return r;
}

StepGraph build_step_graph(ggml_context* ctx, const LmView& lm, const causal_lm::KvCache& kv, int32_t max_n_kv,
                           bool flash) {
  if (ctx == nullptr || max_n_kv < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", lm.family, max_n_kv);
    return {};
  }
  if (!cache_fits(lm.family, "step", kv, max_n_kv)) return {};
  StepGraph r;
  r.max_n_kv = max_n_kv;
  r.input_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
  r.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
  r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s step: ggml_new_graph_custom failed", lm.family);
    return {};
  }
  ggml_tensor* x = embed_scaled(ctx, lm, ggml_get_rows(ctx, lm.token_embd, r.input_id));
  x = all_layers(ctx, r.graph, x, lm,
                 {.kv = &kv, .row_idx = r.kv_idx, .kv_len = max_n_kv, .mask = r.mask, .positions = r.position,
                  .flash = flash, .step = true});
  if (x == nullptr) return {};
  r.logits = ggml_reshape_1d(ctx, head(ctx, lm, x), lm.shape.vocab);
  ggml_set_name(r.logits, "step.logits");
  r.argmax = ggml_argmax(ctx, r.logits);
  ggml_set_name(r.argmax, "step.argmax");
  ggml_set_output(r.logits);
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(r.graph, r.argmax);
  ggml_build_forward_expand(r.graph, r.logits);
  return r;
}

PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const LmView& lm, const causal_lm::KvCache& kv,
                                                int32_t t, int32_t n, bool flash) {
  if (!flash || ctx == nullptr || t < 1 || n < 1 || kv.k == nullptr || kv.n_seq != static_cast<uint32_t>(n) ||
      kv.n_ctx < t) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): invalid arg", lm.family);
    return {};
  }
  const int64_t H = lm.shape.hidden, TN = int64_t{t} * n;
  PrefillBatchedGraph r;
  r.ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, t, n), nullptr);
  r.audio_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, TN), nullptr);
  r.text_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, TN), nullptr);
  // Rotary positions per row of every sequence: 0..t-1 repeated.
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, TN), nullptr);
  r.causal_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t, t, 1, n), nullptr);
  r.last_index = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n), nullptr);
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): ggml_new_graph_custom failed", lm.family);
    return {};
  }
  ggml_tensor* e = ggml_get_rows(ctx, lm.token_embd, ggml_reshape_1d(ctx, r.ids, TN));
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, e, r.text_mask), r.audio_rows), H, t, n);
  x = embed_scaled(ctx, lm, x);
  x = all_layers(ctx, r.graph, x, lm,
                 {.kv = &kv, .n_seq = n, .kv_len = t, .mask = r.causal_mask, .positions = r.positions, .flash = true,
                  .batched = true});
  if (x == nullptr) return {};
  // Each sequence's row at its last prompt position.
  ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_index), H, n);
  r.logits = ggml_reshape_2d(ctx, head(ctx, lm, last), lm.shape.vocab, n);
  r.argmax = ggml_argmax(ctx, r.logits);
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(r.graph, r.argmax);
  return r;
}

causal_lm::StepBatchedIO build_step_graph_batched(ggml_context* ctx, const LmView& lm, const causal_lm::KvCache& kv,
                                                  int32_t max_n_kv, int32_t n, bool flash) {
  if (!flash || ctx == nullptr || max_n_kv < 1 || n < 1 || kv.k == nullptr || kv.n_seq != static_cast<uint32_t>(n) ||
      kv.n_ctx < max_n_kv) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): invalid arg", lm.family);
    return {};
  }
  causal_lm::StepBatchedIO io;
  io.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), nullptr);
  io.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), nullptr);
  io.kv_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), nullptr);
  io.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n), nullptr);
  io.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (io.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): ggml_new_graph_custom failed", lm.family);
    return {};
  }
  ggml_tensor* x = ggml_get_rows(ctx, lm.token_embd, io.token_ids);
  x = embed_scaled(ctx, lm, ggml_reshape_3d(ctx, x, lm.shape.hidden, 1, n));
  x = all_layers(ctx, io.graph, x, lm,
                 {.kv = &kv, .n_seq = n, .row_idx = io.kv_rows, .kv_len = max_n_kv, .mask = io.self_mask,
                  .positions = io.positions, .flash = true, .step = true, .batched = true});
  if (x == nullptr) return {};
  io.argmax = ggml_argmax(ctx, head(ctx, lm, ggml_reshape_2d(ctx, x, lm.shape.hidden, n)));
  ggml_set_output(io.argmax);
  ggml_build_forward_expand(io.graph, io.argmax);
  return io;
}

// ---- decoding ----

bool renew_ctx(ggml_context** ctx, size_t mib) { return renew_graph_ctx(*ctx, mib << 20); }

namespace {

// renew_ctx, else 7 after logging "<family> <stage> compute context allocation failed —
// out of memory.".
transcribe_status renew_or_oom(ggml_context** ctx, size_t mib, const char* family, const char* stage) {
  if (renew_ctx(ctx, mib)) return TRANSCRIBE_OK;
  return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s %s compute context allocation failed — out of memory.", family,
                   stage);
}

// 7 after logging "<family> <what> — out of memory. Lower transcribe_session_params.n_ctx
// or <remedy>.": a decode graph that does not fit says which knob makes it smaller.
transcribe_status graph_oom(const char* family, const std::string& what, const char* remedy) {
  return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s %s — out of memory. Lower transcribe_session_params.n_ctx or %s.",
                   family, what.c_str(), remedy);
}

constexpr const char* kShortenAudio = "shorten the audio";
constexpr const char* kSmallerBatch = "the batch size";

}  // namespace

int32_t context_limit(const transcribe_session& s, int32_t max_positions) {
  return s.n_ctx > 0 && s.n_ctx < max_positions ? s.n_ctx : max_positions;
}

transcribe_status ensure_cache(const LmSession& s, const LmShape& shape, int32_t size, const char* family) {
  causal_lm::KvCache& kv = *s.kv;
  if (kv.k != nullptr && kv.n_ctx >= size) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.head = kv.used = 0;
    return TRANSCRIBE_OK;
  }
  if (causal_lm::kv_init(kv, s.backend, size, shape.n_kv_heads, shape.head_dim, shape.n_layers,
                         kv_cache_element_type(s.base->kv_type, GGML_TYPE_F16))) {
    return TRANSCRIBE_OK;
  }
  return log_error(
      TRANSCRIBE_ERR_OUT_OF_MEMORY,
      "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory. Lower "
      "transcribe_session_params.n_ctx or shorten the audio.",
      family, size, shape.n_kv_heads, shape.head_dim, shape.n_layers);
}

transcribe_status check_room(const char* family, int32_t n_audio, int32_t t_prompt, int32_t budget, int32_t limit,
                             int utterance) {
  const int32_t need = t_prompt + budget;
  if (need <= limit) return TRANSCRIBE_OK;
  if (utterance >= 0) {
    return log_error(
        TRANSCRIBE_ERR_AUDIO_TOO_LONG,
        "%s run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for output within "
        "the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it.",
        family, utterance, n_audio, t_prompt - n_audio, limit, need);
  }
  return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                   "%s run: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
                   "context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
                   "segments.",
                   family, n_audio, t_prompt - n_audio, limit, need);
}

transcribe_status prepare_decode(const LmSession& s, const LmShape& shape, int32_t n_audio, int32_t t_prompt,
                                 int32_t budget, const char* family) {
  const int32_t limit = context_limit(*s.base, shape);
  if (auto st = check_room(family, n_audio, t_prompt, budget, limit)) return st;
  return ensure_cache(s, shape, causal_lm::cache_positions_for(t_prompt + budget, limit), family);
}

transcribe_status publish_reply(transcribe_session& s, std::string text, int64_t n_samples, int32_t sample_rate) {
  transcribe_session::ResultSet r = reply_result(std::move(text), n_samples, sample_rate);
  s.text = std::move(r.text);
  s.timestamp_kind = r.timestamp_kind;
  s.segments.insert(s.segments.end(), r.segments.begin(), r.segments.end());
  s.valid = true;
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

void causal_tables(int32_t t, int32_t n_seq, std::vector<int32_t>& positions, std::vector<ggml_fp16_t>& mask) {
  const size_t T = static_cast<size_t>(t), N = static_cast<size_t>(n_seq);
  positions.resize(T * N);
  mask.assign(T * T * N, kMaskShut);
  for (size_t i = 0; i < N; ++i) {
    for (size_t q = 0; q < T; ++q) {
      positions[i * T + q] = static_cast<int32_t>(q);
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>((i * T + q) * T), q + 1, kMaskOpen);
    }
  }
}

void set_causal_inputs(ggml_tensor* positions, ggml_tensor* mask, int32_t t) {
  std::vector<int32_t> pos;
  std::vector<ggml_fp16_t> causal;
  causal_tables(t, 1, pos, causal);
  ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(mask, causal.data(), 0, causal.size() * sizeof(ggml_fp16_t));
}

bool compute(SessionBase& s, ggml_cgraph* gf) {
  configure_sched_n_threads(s.sched, s.n_threads);
  return ggml_backend_sched_graph_compute(s.sched, gf) == GGML_STATUS_SUCCESS;
}

transcribe_status run_stage(SessionBase& s, ggml_cgraph* gf, const char* who, const char* what,
                            const std::function<void()>& fill, int64_t* compute_us) {
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "%s: ggml_backend_sched_new failed", who);
  if (!alloc_graph(sched, gf)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: %s graph allocation failed — out of memory.", who, what);
  }
  fill();
  configure_sched_n_threads(sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (const ggml_status st = ggml_backend_sched_graph_compute(sched, gf); st != GGML_STATUS_SUCCESS) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: %s graph compute failed (%d)", who, what, static_cast<int>(st));
  }
  if (compute_us != nullptr) *compute_us += ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

void set_prefill_inputs(const PrefillGraph& g, const std::vector<int32_t>& ids, const float* audio) {
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  if (g.audio_in != nullptr && audio != nullptr) ggml_backend_tensor_set(g.audio_in, audio, 0, ggml_nbytes(g.audio_in));
  set_causal_inputs(g.positions, g.attn_mask, g.t_prompt);
}

int32_t argmax_host(const std::vector<float>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = i;
  }
  return static_cast<int32_t>(best);
}

ScratchCtx scratch(size_t mib) {
  return ScratchCtx(ggml_init({mib << 20, nullptr, true}));
}

bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* gf) {
  ggml_backend_sched_reset(sched);
  return ggml_backend_sched_alloc_graph(sched, gf);
}

void dump(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) debug::dump_tensor(name, t, stage);
}

void dump(const ggml_tensor* t, const char* stage) {
  if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, stage);
}

transcribe_status greedy_decode(const LmSession& s, const LmView& lm, const DecodeRequest& req, DecodeResult& out) {
  const char* fam = lm.family;
  const std::vector<int32_t>& ids = *req.ids;
  const int32_t t_prompt = static_cast<int32_t>(ids.size());
  causal_lm::KvCache& kv = *s.kv;
  out = {};
  int64_t t0 = ggml_time_us();
  if (req.prefill_mib > 0) {
    if (auto st = renew_or_oom(s.compute_ctx, req.prefill_mib, fam, "run: prefill")) return st;
  }
  const PrefillGraph g = build_prefill_graph(*s.compute_ctx, lm, kv, t_prompt, req.n_audio, req.prefix_len,
                                             t_prompt - req.prefix_len - req.n_audio, s.flash, req.last_row_only);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(s.sched, g.graph)) {
    return graph_oom(fam, "run: prefill graph allocation failed (T_prompt=" + std::to_string(t_prompt) + ")",
                     kShortenAudio);
  }
  set_prefill_inputs(g, ids, req.audio);
  configure_sched_n_threads(s.sched, s.base->n_threads);
  if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s run: prefill graph compute failed (%d)", fam, static_cast<int>(st));
  }
  kv.head = kv.used = t_prompt;
  if (req.on_prefill) req.on_prefill(g);
  std::vector<float> logits(static_cast<size_t>(lm.shape.vocab));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t>& tokens = out.tokens;
  tokens.push_back(argmax_host(logits));
  out.prefill_us = ggml_time_us() - t0;

  // One step graph for the whole loop; the host mask row opens one entry per step.
  t0 = ggml_time_us();
  if (auto st = renew_or_oom(s.compute_ctx, req.step_mib, fam, "step:")) return st;
  const int32_t cap = req.budget + (req.end_after_budget ? 1 : 0);  // tokens, the look-ahead included
  const int32_t n_kv = causal_lm::cache_positions_for(t_prompt + cap, kv.n_ctx);
  const StepGraph sg = build_step_graph(*s.compute_ctx, lm, kv, n_kv, s.flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(s.sched, sg.graph)) return graph_oom(fam, "step: decode graph allocation failed", kShortenAudio);
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(n_kv), kMaskShut);
  int32_t at = t_prompt;
  const int32_t step_cap = std::max(n_kv, t_prompt) - t_prompt;
  while (tokens.back() != req.eos) {
    if (static_cast<int32_t>(tokens.size()) >= cap || out.steps == step_cap) break;
    if (req.poll_abort && s.base->should_abort()) return TRANSCRIBE_ERR_ABORTED;
    const int32_t id = tokens.back();
    const int64_t row = at;
    ggml_backend_tensor_set(sg.input_id, &id, 0, sizeof id);
    ggml_backend_tensor_set(sg.position, &at, 0, sizeof at);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    if (out.steps == 0) {
      std::fill_n(step_mask.begin(), std::min(t_prompt + 1, n_kv), kMaskOpen);
    } else {
      step_mask[static_cast<size_t>(at)] = kMaskOpen;
    }
    ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, sg.graph); st != GGML_STATUS_SUCCESS) {
      return log_error(TRANSCRIBE_ERR_GGUF, "%s step: graph compute failed (%d)", fam, static_cast<int>(st));
    }
    int32_t next = 0;
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    tokens.push_back(next);
    ++at;
    ++out.steps;
    if (req.on_step) req.on_step(sg, out.steps);
  }
  out.steps_us = ggml_time_us() - t0;
  if (tokens.back() == req.eos) {
    tokens.pop_back();
  } else {
    if (req.end_after_budget) tokens.pop_back();
    out.truncated = true;
    s.base->truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN,
            "%s run: output truncated at %d tokens — decode reached the generation budget before end-of-stream; the "
            "transcript may be incomplete.",
            fam, static_cast<int>(tokens.size()));
  }
  return TRANSCRIBE_OK;
}

transcribe_status ensure_batched_cache(const LmSession& s, const LmShape& shape, const BatchedCache& cache,
                                       int32_t size, int32_t n_seq, const char* family) {
  causal_lm::KvCache& kv = *cache.kv;
  if (kv.k != nullptr && *cache.n_seq == n_seq && *cache.n_ctx == size) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    return TRANSCRIBE_OK;
  }
  kv.free();
  *cache.n_seq = *cache.n_ctx = 0;
  if (!causal_lm::kv_init_batched(kv, s.backend, size, shape.n_kv_heads, shape.head_dim, shape.n_layers,
                                  kv_cache_element_type(s.base->kv_type, GGML_TYPE_F16), n_seq)) {
    return log_error(
        TRANSCRIBE_ERR_OUT_OF_MEMORY,
        "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
        "transcribe_session_params.n_ctx or the batch size.",
        family, size, n_seq);
  }
  *cache.n_seq = n_seq;
  *cache.n_ctx = size;
  return TRANSCRIBE_OK;
}

transcribe_status decode_batched(const LmSession& s, const LmView& lm, const BatchedCache& cache,
                                 const std::vector<BatchPrompt>& prompts, int32_t cache_size, int32_t budget,
                                 int32_t eos, size_t prefill_mib, size_t step_mib,
                                 std::vector<std::vector<int32_t>>& generated, std::vector<bool>& truncated) {
  const int n = static_cast<int>(prompts.size());
  const size_t N = prompts.size();
  int32_t t_max = 0;
  for (const BatchPrompt& p : prompts) {
    if (p.active) t_max = std::max(t_max, static_cast<int32_t>(p.ids.size()));
  }
  causal_lm::KvCache& kv = *cache.kv;
  if (auto st = ensure_batched_cache(s, lm.shape, cache, cache_size, n, lm.family)) return st;

  // Prefill of every prompt, padded to the longest.
  const char* fam = lm.family;
  if (auto st = renew_or_oom(s.compute_ctx, prefill_mib, fam, "run_batch: prefill")) return st;
  const PrefillBatchedGraph pb = build_prefill_graph_batched(*s.compute_ctx, lm, kv, t_max, n, s.flash);
  if (pb.graph == nullptr || s.sched == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(s.sched, pb.graph)) {
    return graph_oom(fam, "run_batch: prefill graph allocation failed", kSmallerBatch);
  }
  const size_t T = static_cast<size_t>(t_max), H = static_cast<size_t>(lm.shape.hidden);
  std::vector<int32_t> ids(T * N, 0), last(N, 0), pos;
  std::vector<float> audio(H * T * N, 0.0f), text(T * N, 1.0f);
  std::vector<ggml_fp16_t> mask;
  causal_tables(t_max, n, pos, mask);
  for (size_t i = 0; i < N; ++i) {
    const BatchPrompt& p = prompts[i];
    if (!p.active) continue;
    std::copy(p.ids.begin(), p.ids.end(), ids.begin() + static_cast<ptrdiff_t>(i * T));
    last[i] = static_cast<int32_t>(p.ids.size()) - 1;
    const size_t first = i * T + static_cast<size_t>(p.audio_at);
    if (p.rows != nullptr) {
      std::copy_n(p.rows->begin(), std::min(p.rows->size(), static_cast<size_t>(p.n_audio) * H),
                  audio.begin() + static_cast<ptrdiff_t>(first * H));
    }
    std::fill_n(text.begin() + static_cast<ptrdiff_t>(first), p.n_audio, 0.0f);
  }
  ggml_backend_tensor_set(pb.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pb.audio_rows, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(pb.text_mask, text.data(), 0, text.size() * sizeof(float));
  ggml_backend_tensor_set(pb.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pb.causal_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pb.last_index, last.data(), 0, last.size() * sizeof(int32_t));
  configure_sched_n_threads(s.sched, s.base->n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, pb.graph) != GGML_STATUS_SUCCESS) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s run_batch: prefill compute failed", fam);
  }
  std::vector<int32_t> first_tokens(N);
  ggml_backend_tensor_get(pb.argmax, first_tokens.data(), 0, N * sizeof(int32_t));

  causal_lm::StepBatchedState state;
  state.active.assign(N, 0);
  state.last_token.assign(N, eos);
  state.n_past.assign(N, 0);
  generated.assign(N, {});
  for (size_t i = 0; i < N; ++i) {
    if (!prompts[i].active) continue;
    state.active[i] = 1;
    state.n_past[i] = static_cast<int32_t>(prompts[i].ids.size());
    state.last_token[i] = first_tokens[i];
    generated[i] = {first_tokens[i]};
  }

  // Lockstep steps.
  if (auto st = renew_or_oom(s.compute_ctx, step_mib, fam, "run_batch: step")) return st;
  const causal_lm::StepBatchedIO io = build_step_graph_batched(*s.compute_ctx, lm, kv, cache_size, n, s.flash);
  if (io.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(s.sched, io.graph)) return graph_oom(fam, "run_batch: step graph allocation failed", kSmallerBatch);
  truncated.clear();
  return causal_lm::run_batched_step_loop(s.base, s.sched, io, n, cache_size, eos, budget, state, generated, nullptr,
                                          &truncated);
}

void push_batch_results(transcribe_session& s, const std::vector<BatchPrompt>& prompts,
                        const std::vector<bool>& truncated, const BatchTimes& times,
                        const std::function<transcribe_session::ResultSet(size_t)>& result) {
  for (size_t i = 0; i < prompts.size(); ++i) {
    if (!prompts[i].active) {
      s.batch_results.push_back(status_result(prompts[i].status));
      continue;
    }
    push_result(s, result(i), i < truncated.size() && truncated[i], times);
  }
}

void admit(BatchPrompt& b, std::vector<int32_t> ids, int32_t audio_at, int32_t n_audio, const std::vector<float>* rows,
           const char* family, int32_t budget, int32_t limit, int i) {
  if (check_room(family, n_audio, static_cast<int32_t>(ids.size()), budget, limit, i)) {
    b.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    return;
  }
  b = {true, TRANSCRIBE_OK, std::move(ids), audio_at, n_audio, rows};
}

transcribe_status make_batch_prompts(transcribe_session& s, const float* const* samples, const int* lengths, int n,
                                     int threads, const std::function<void(int)>& features,
                                     const std::function<transcribe_status(int, BatchPrompt&)>& prompt,
                                     std::vector<BatchPrompt>& prompts, BatchRun& run) {
  const int64_t t0 = ggml_time_us();
  parallel_for_all(n, threads, [&](int i) {
    if (samples[i] != nullptr && lengths[i] > 0) features(i);
    return true;
  });
  const int64_t t1 = ggml_time_us();
  run.features_us = t1 - t0;
  prompts.assign(static_cast<size_t>(n), BatchPrompt{});
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (prompt(i, prompts[static_cast<size_t>(i)]) == TRANSCRIBE_ERR_ABORTED) return TRANSCRIBE_ERR_ABORTED;
  }
  run.encoder_us = ggml_time_us() - t1;
  return TRANSCRIBE_OK;
}

int32_t longest_prompt(const std::vector<BatchPrompt>& prompts) {
  int32_t longest = 0;
  for (const BatchPrompt& b : prompts) {
    if (b.active) longest = std::max(longest, static_cast<int32_t>(b.ids.size()));
  }
  return longest;
}

transcribe_status decode_batch(SessionBase& s, const ModelBase& m, const LmView& lm,
                               const std::vector<BatchPrompt>& prompts, const int* lengths, const BatchRun& run,
                               const std::function<std::string(std::vector<int32_t>&)>& reply) {
  return decode_batch_published(s, m, lm, prompts, run, [&](size_t i, std::vector<int32_t>& tokens) {
    return reply_result(reply(tokens), lengths[i], run.sample_rate);
  });
}

transcribe_status decode_batch_published(SessionBase& s, const ModelBase& m, const LmView& lm,
                                         const std::vector<BatchPrompt>& prompts, const BatchRun& run,
                                         const PublishFn& publish) {
  const int32_t n_active = static_cast<int32_t>(
      std::count_if(prompts.begin(), prompts.end(), [](const BatchPrompt& b) { return b.active; }));
  if (n_active == 0) {
    for (const BatchPrompt& b : prompts) s.batch_results.push_back(status_result(b.status));
    return TRANSCRIBE_OK;
  }
  const int64_t decode_t0 = ggml_time_us();
  std::vector<std::vector<int32_t>> generated;
  std::vector<bool> truncated;
  if (auto st = decode_batched(lm_batch_session(s, m), lm, batched_cache(s), prompts, run.cache_size, run.budget,
                               run.eos, run.prefill_mib, run.step_mib, generated, truncated)) {
    return st;
  }
  const BatchTimes times{run.features_us, run.encoder_us, ggml_time_us() - decode_t0, n_active};
  push_batch_results(s, prompts, truncated, times, [&](size_t i) { return publish(i, generated[i]); });
  return TRANSCRIBE_OK;
}

bool one_by_one(bool flash, int n) {
  debug::init();
  return !flash || n == 1 || debug::enabled();
}

transcribe_status run_each(transcribe_session& s, RunFn run, const float* const* samples, const int* lengths, int n,
                           const transcribe_run_params* p, bool keep_cut) {
  auto run_one = [&](const float* x, int len) {
    s.truncated = false;
    return run(&s, x, len, p);
  };
  return run_each_alone(s, samples, lengths, n, run_one, keep_cut ? KeepResult::IfValid : KeepResult::IfOk);
}

}  // namespace transcribe::audio_lm
