#include "engine/families/voxtral/graphs.h"

#include <cmath>
#include <cstdio>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::voxtral {

using conformer::layer_norm;
using conformer::linear;
using conformer::named;
using debug::mark_tensor_for_dump;

namespace {

ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_input(t);
  return name != nullptr ? named(t, name) : t;
}

// A stem convolution of time-major x [T, C_in] -> [T', C_out], plus bias, GELU.
ggml_tensor* stem(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
  ggml_tensor* y = conformer::conv_1d_f32(ctx, w, x, stride, 1, 1);
  y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
  return ggml_gelu_erf(ctx, y);
}

// Full self-attention of x [d, T] over n_heads heads, no mask.
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const VoxtralEncBlock& b, const VoxtralHParams& hp,
                            bool flash) {
  const int64_t d = hp.enc_d_model, nh = hp.enc_n_heads, hd = d / nh, T = x->ne[1];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* q = ggml_reshape_3d(ctx, linear(ctx, x, b.q_w, b.q_b), hd, nh, T);
  ggml_tensor* k = ggml_reshape_3d(ctx, linear(ctx, x, b.k_w, nullptr), hd, nh, T);
  ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, x, b.v_w, b.v_b), hd, nh, T);
  q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, T, nh]
  k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
  ggml_tensor* o = nullptr;
  if (flash) {
    v = ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
    o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, nh, T]
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
  } else {
    ggml_tensor* scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);  // [T, T, nh]
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));                            // [T, hd, nh]
    o = ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3);                               // [hd, nh, T]
  }
  o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), d, T);
  return linear(ctx, o, b.out_w, b.out_b);
}

causal_lm::BlockView view_of(const VoxtralDecBlock& b) {
  causal_lm::BlockView v;
  v.attn_norm_w = b.norm_attn;
  v.ffn_norm_w = b.norm_ffn;
  v.q_w = b.q;
  v.k_w = b.k;
  v.v_w = b.v;
  v.o_w = b.o;
  v.gate_up_w = b.gate_up;
  v.down_w = b.down;
  return v;
}

causal_lm::BlockParams params_of(const VoxtralHParams& hp) {
  causal_lm::BlockParams p;
  p.n_heads = hp.dec_n_heads;
  p.n_kv_heads = hp.dec_n_kv_heads;
  p.head_dim = hp.dec_head_dim;
  p.n_ctx_orig = hp.dec_max_positions;
  p.rms_eps = hp.rms_norm_eps;
  p.rope_base = hp.rope_theta;
  return p;
}

// Final norm and the separate output matrix: logits [V, cols] of x [H, cols].
ggml_tensor* head(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp, ggml_tensor* x,
                  ggml_tensor** before_head) {
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  if (before_head != nullptr) *before_head = y;
  return ggml_mul_mat(ctx, w.output, y);
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool flash) {
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
    return {};
  }
  const int32_t t_enc = n_mel_frames / 2;
  if (t_enc != hp.max_source_positions) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
            t_enc, hp.max_source_positions, 2 * hp.max_source_positions);
    return {};
  }
  const int64_t d = hp.enc_d_model;
  EncoderBuild r;
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames), "enc.mel.in");
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, r.mel_in));  // [n, mels]
  x = stem(ctx, x, w.conv0_w, w.conv0_b, 1);
  x = stem(ctx, x, w.conv1_w, w.conv1_b, 2);                // [T, d]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));               // [d, T]
  x = ggml_add(ctx, x, w.pos_emb);
  char name[64];
  for (size_t l = 0; l < w.enc.size(); ++l) {
    const VoxtralEncBlock& b = w.enc[l];
    x = ggml_add(ctx, x, self_attention(ctx, layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), b, hp, flash));
    ggml_tensor* h = linear(ctx, layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b);
    x = ggml_add(ctx, x, linear(ctx, ggml_gelu_erf(ctx, h), b.fc2_w, b.fc2_b));
    std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
    r.layers.push_back(mark_tensor_for_dump(named(x, name)));
  }
  r.enc_out = mark_tensor_for_dump(named(layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.out"));
  // Each run of `downsample` consecutive frames becomes one vector, earliest frame first.
  ggml_tensor* stacked = ggml_reshape_2d(ctx, ggml_cont(ctx, r.enc_out), hp.proj_input_dim,
                                         hp.max_source_positions / hp.downsample_factor);
  ggml_tensor* p = ggml_mul_mat(ctx, w.proj2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, w.proj1, stacked)));
  r.out = r.proj_out = mark_tensor_for_dump(named(p, "proj.out"));
  ggml_set_output(r.out);
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
    return {};
  }
  ggml_build_forward_expand(r.graph, r.out);
  ggml_build_forward_expand(r.graph, r.enc_out);
  for (ggml_tensor* t : r.layers) ggml_build_forward_expand(r.graph, t);
  (void)d;
  return r;
}

PrefillBuild build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 const causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio, int32_t prefix,
                                 int32_t suffix, bool flash, bool last_only) {
  if (ctx == nullptr || t_prompt <= 0 || t_audio <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", t_prompt, t_audio);
    return {};
  }
  if (prefix < 0 || suffix < 0 || prefix + t_audio + suffix != t_prompt) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix, t_audio,
            suffix, t_prompt);
    return {};
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
    return {};
  }
  if (kv.n_ctx < t_prompt) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, kv.n_ctx);
    return {};
  }
  const int64_t H = hp.dec_hidden;
  PrefillBuild r;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.input_ids");
  r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, t_audio), "dec.enc_out");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.positions");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.attn_mask");
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
    return {};
  }
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, r.input_ids);
  r.token_emb = mark_tensor_for_dump(named(e, "dec.token_emb"));
  ggml_tensor* x = r.audio_in;
  if (prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, H, prefix, e->nb[1], 0), x, 1);
  if (suffix > 0) {
    const size_t off = static_cast<size_t>(t_prompt - suffix) * e->nb[1];
    x = ggml_concat(ctx, x, ggml_view_2d(ctx, e, H, suffix, e->nb[1], off), 1);
  }
  r.audio_injected = x = mark_tensor_for_dump(named(x, "dec.audio_injected"));
  const causal_lm::BlockParams params = params_of(hp);
  const int n = static_cast<int>(w.dec.size());
  char buf[64];
  for (int l = 0; l < n; ++l) {
    causal_lm::BlockOpts opts;
    opts.flash = flash;
    opts.last_row_only = last_only && l == n - 1;
    x = causal_lm::block_prefill(ctx, r.graph, x, view_of(w.dec[static_cast<size_t>(l)]), params, kv, l, t_prompt,
                                 r.attn_mask, r.positions, opts);
    if (x == nullptr) return {};
    if (l == 0 || l == n / 2 || l == n - 1) {
      std::snprintf(buf, sizeof buf, "dec.block.%d.out", l);
      mark_tensor_for_dump(named(x, buf));
      if (l == 0) r.block0_out = x;
      if (l == n / 2) r.block_mid_out = x;
      if (l == n - 1) r.block_last_out = x;
    }
  }
  if (x->ne[1] > 1) {
    x = ggml_view_2d(ctx, x, H, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]);
  }
  ggml_tensor* y = nullptr;
  ggml_tensor* logits = head(ctx, w, hp, x, &y);
  r.out_before_head = mark_tensor_for_dump(named(y, "dec.out_before_head"));
  r.logits = mark_tensor_for_dump(named(ggml_reshape_1d(ctx, logits, hp.vocab_size), "dec.logits_raw"));
  ggml_set_output(r.logits);
  ggml_build_forward_expand(r.graph, r.logits);
  for (ggml_tensor* t : {r.token_emb, r.audio_injected, r.block0_out, r.block_mid_out, r.block_last_out}) {
    if (t != nullptr) ggml_build_forward_expand(r.graph, t);
  }
  return r;
}

StepBuild build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                           const causal_lm::KvCache& kv, int32_t max_n_kv, bool flash) {
  if (ctx == nullptr || max_n_kv <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", max_n_kv);
    return {};
  }
  if (kv.k == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: kv_cache not initialized");
    return {};
  }
  if (max_n_kv > kv.n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return {};
  }
  StepBuild r;
  r.input_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
  r.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
  r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: ggml_new_graph_custom failed");
    return {};
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, r.input_id);
  const causal_lm::BlockParams params = params_of(hp);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    x = causal_lm::block_step(ctx, r.graph, x, view_of(w.dec[l]), params, kv, static_cast<int32_t>(l), max_n_kv,
                              r.mask, r.position, r.kv_idx, flash);
    if (x == nullptr) return {};
  }
  r.logits = named(ggml_reshape_1d(ctx, head(ctx, w, hp, x, nullptr), hp.vocab_size), "step.logits");
  r.argmax = named(ggml_argmax(ctx, r.logits), "step.argmax");
  ggml_set_output(r.logits);
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(r.graph, r.argmax);
  ggml_build_forward_expand(r.graph, r.logits);
  return r;
}

PrefillBuildBatched build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                const causal_lm::KvCache& kv, int32_t g, int32_t n) {
  if (ctx == nullptr || g < 1 || n < 1 || kv.k == nullptr || kv.n_seq != static_cast<uint32_t>(n) || kv.n_ctx < g) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral prefill(batched): invalid arg");
    return {};
  }
  const int64_t H = hp.dec_hidden;
  PrefillBuildBatched r;
  r.ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, g, n), nullptr);
  r.audio_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, int64_t{g} * n), nullptr);
  r.keep = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, int64_t{g} * n), nullptr);
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, int64_t{g} * n), nullptr);
  r.causal_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, g, g, 1, n), nullptr);
  r.last_index = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n), nullptr);
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral prefill(batched): ggml_new_graph_custom failed");
    return {};
  }
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, r.ids, int64_t{g} * n));
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, e, r.keep), r.audio_rows), H, g, n);
  const causal_lm::BlockParams params = params_of(hp);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    x = causal_lm::block_prefill_batched(ctx, r.graph, x, view_of(w.dec[l]), params, kv, static_cast<int32_t>(l), g,
                                         r.causal_mask, r.positions, true);
    if (x == nullptr) return {};
  }
  ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_index), H, n);
  r.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, head(ctx, w, hp, last, nullptr), hp.vocab_size, n));
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(r.graph, r.argmax);
  return r;
}

causal_lm::StepBatchedIO build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                  const VoxtralHParams& hp, const causal_lm::KvCache& kv, int32_t s,
                                                  int32_t n) {
  if (ctx == nullptr || s < 1 || n < 1 || kv.k == nullptr || kv.n_seq != static_cast<uint32_t>(n) || kv.n_ctx < s) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step(batched): invalid arg");
    return {};
  }
  causal_lm::StepBatchedIO io;
  io.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), nullptr);
  io.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), nullptr);
  io.kv_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), nullptr);
  io.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, s, 1, 1, n), nullptr);
  io.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (io.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step(batched): ggml_new_graph_custom failed");
    return {};
  }
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_get_rows(ctx, w.token_embd, io.token_ids), hp.dec_hidden, 1, n);
  const causal_lm::BlockParams params = params_of(hp);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    x = causal_lm::block_step_batched(ctx, io.graph, x, view_of(w.dec[l]), params, kv, static_cast<int32_t>(l), s,
                                      io.self_mask, io.positions, io.kv_rows, true);
    if (x == nullptr) return {};
  }
  io.argmax = ggml_argmax(ctx, head(ctx, w, hp, ggml_reshape_2d(ctx, x, hp.dec_hidden, n), nullptr));
  ggml_set_output(io.argmax);
  ggml_build_forward_expand(io.graph, io.argmax);
  return io;
}

}  // namespace transcribe::voxtral
