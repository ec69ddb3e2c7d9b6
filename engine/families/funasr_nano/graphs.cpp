#include "engine/families/funasr_nano/graphs.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/sanm.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::funasr_nano {

using conformer::linear;
using conformer::named;
using debug::mark_tensor_for_dump;

namespace {

ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_input(t);
  return name != nullptr ? named(t, name) : t;
}

ggml_tensor* tap(ggml_tensor* t, const char* name) { return mark_tensor_for_dump(named(t, name)); }

sanm::SanmBlockView view_of(const EncBlock& b) {
  sanm::SanmBlockView v;
  v.norm1_w = b.norm_attn_w;
  v.norm1_b = b.norm_attn_b;
  v.qkv_w = b.qkv_w;
  v.qkv_b = b.qkv_b;
  v.out_w = b.out_w;
  v.out_b = b.out_b;
  v.fsmn_w = b.fsmn_w;
  v.norm2_w = b.norm_ffn_w;
  v.norm2_b = b.norm_ffn_b;
  v.ff1_w = b.fc1_w;
  v.ff1_b = b.fc1_b;
  v.ff2_w = b.fc2_w;
  v.ff2_b = b.fc2_b;
  return v;
}

causal_lm::BlockView view_of(const DecBlock& b) {
  causal_lm::BlockView v;
  v.attn_norm_w = b.norm_attn;
  v.ffn_norm_w = b.norm_ffn;
  v.q_w = b.q;
  v.k_w = b.k;
  v.v_w = b.v;
  v.o_w = b.o;
  v.q_norm_w = b.q_norm;
  v.k_norm_w = b.k_norm;
  v.gate_up_w = b.gate_up;
  v.down_w = b.down;
  return v;
}

causal_lm::BlockParams params_of(const FunAsrNanoHParams& hp) {
  causal_lm::BlockParams p;
  p.n_heads = hp.dec_n_heads;
  p.n_kv_heads = hp.dec_n_kv_heads;
  p.head_dim = hp.dec_head_dim;
  p.n_ctx_orig = hp.max_position_embeddings;
  p.rms_eps = hp.rms_norm_eps;
  p.rope_base = hp.rope_theta;
  return p;
}

// Final RMS norm and the tied head.
ggml_tensor* normed(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

ggml_tensor* head(ggml_context* ctx, const FunAsrNanoWeights& w, ggml_tensor* x) {
  return conformer::mul_mat_f32acc(ctx, w.token_embd, x);
}

// A residual stack whose first, middle (index n / 2, from the second layer on) and last
// layers are named for the dumps.
ggml_tensor* stack(ggml_context* ctx, ggml_tensor* x, const std::vector<EncBlock>& blocks,
                   const sanm::SanmBlockParams& p, const char* prefix, ggml_tensor*& first, ggml_tensor*& mid,
                   ggml_tensor*& last) {
  const int n = static_cast<int>(blocks.size());
  const int m = n / 2;
  for (int i = 0; i < n; ++i) {
    x = sanm::sanm_block_residual(ctx, x, view_of(blocks[static_cast<size_t>(i)]), p);
    if (i == 0) {
      ggml_format_name(x, "%s.0.out", prefix);
      first = mark_tensor_for_dump(x);
    } else if (i == m || i == n - 1) {
      ggml_format_name(x, "%s.%d.out", prefix, i);
      mark_tensor_for_dump(x);
      if (i == m) mid = x;
      if (i == n - 1 && i != m) last = x;
    }
  }
  return x;
}

ggml_tensor* adaptor_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor* adaptor_block(ggml_context* ctx, ggml_tensor* h, const AdaptorBlock& b, const FunAsrNanoHParams& hp) {
  const int64_t T = h->ne[1], L = hp.adaptor_llm_dim, Nh = hp.adaptor_n_heads, Dh = hp.adaptor_d_head;
  const float eps = hp.adaptor_layer_norm_eps;
  ggml_tensor* a = adaptor_norm(ctx, h, b.norm_attn_w, b.norm_attn_b, eps);
  auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
    ggml_tensor* y = ggml_reshape_3d(ctx, linear(ctx, a, w, bias), Dh, Nh, T);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [Dh, T, Nh]
  };
  ggml_tensor* q = heads(b.q_w, b.q_b);
  ggml_tensor* k = heads(b.k_w, b.k_b);
  ggml_tensor* v = heads(b.v_w, b.v_b);
  ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(Dh)), 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
  o = ggml_reshape_2d(ctx, o, L, T);
  h = ggml_add(ctx, h, linear(ctx, o, b.out_w, b.out_b));
  ggml_tensor* f = adaptor_norm(ctx, h, b.norm_ffn_w, b.norm_ffn_b, eps);
  f = ggml_relu(ctx, linear(ctx, f, b.fc1_w, b.fc1_b));
  return ggml_add(ctx, h, linear(ctx, f, b.fc2_w, b.fc2_b));
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t t) {
  if (ctx == nullptr || t <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
            static_cast<void*>(ctx), t);
    return {};
  }
  const int64_t din = hp.enc_d_input;
  sanm::SanmBlockParams p;
  p.n_heads = hp.enc_n_heads;
  p.d_attn = hp.enc_d_model;
  p.fsmn_kernel = hp.enc_kernel_size;
  p.flash = 1;
  EncoderGraph g;
  g.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, t), "frontend.in");
  tap(g.input, "frontend.fbank.lfr.cmvn.out");
  g.pe_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, t), "pe.in");
  ggml_tensor* x = ggml_scale(ctx, g.input, std::sqrt(static_cast<float>(hp.enc_d_model)));
  g.embed_out = tap(ggml_add(ctx, x, g.pe_in), "enc.embed.out");
  g.encoders0_out = tap(sanm::sanm_block_projection(ctx, g.embed_out, view_of(w.enc_first), p), "enc.encoders0.0.out");
  x = stack(ctx, g.encoders0_out, w.encoders, p, "enc.encoders", g.encoders_first, g.encoders_mid, g.encoders_last);
  g.after_norm = tap(sanm::sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
  x = stack(ctx, g.after_norm, w.tp_encoders, p, "enc.tp_encoders", g.tp_first, g.tp_mid, g.tp_last);
  g.tp_norm = g.out = tap(sanm::sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
    return {};
  }
  ggml_build_forward_expand(g.graph, g.out);
  for (ggml_tensor* t2 : {g.embed_out, g.encoders0_out, g.encoders_first, g.encoders_mid, g.encoders_last,
                          g.after_norm, g.tp_first, g.tp_mid, g.tp_last}) {
    if (t2 != nullptr) ggml_build_forward_expand(g.graph, t2);
  }
  return g;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t t) {
  if (ctx == nullptr || t <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", t);
    return {};
  }
  AdaptorGraph g;
  g.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.adaptor_encoder_dim, t), "adaptor.enc_in");
  ggml_tensor* h = g.linear1_out = tap(linear(ctx, g.input, w.linear1_w, w.linear1_b), "adaptor.linear1.out");
  h = g.linear2_out = tap(linear(ctx, ggml_relu(ctx, h), w.linear2_w, w.linear2_b), "adaptor.linear2.out");
  for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
    h = adaptor_block(ctx, h, w.adaptor_blocks[i], hp);
    if (i == 0) g.block0_out = tap(h, "adaptor.blocks.0.out");
  }
  g.out = tap(h, "adaptor.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 2048, false);
  if (g.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
    return {};
  }
  ggml_build_forward_expand(g.graph, g.out);
  for (ggml_tensor* t2 : {g.linear1_out, g.linear2_out, g.block0_out}) {
    if (t2 != nullptr) ggml_build_forward_expand(g.graph, t2);
  }
  return g;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 const causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio, int32_t prefix_len,
                                 int32_t suffix_len, bool flash, bool last_row_only) {
  if (ctx == nullptr || t_prompt <= 0 || t_audio < 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
    return {};
  }
  if (prefix_len < 0 || suffix_len < 0 || prefix_len + t_audio + suffix_len != t_prompt) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
            prefix_len, t_audio, suffix_len, t_prompt);
    return {};
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: kv_cache not initialized");
    return {};
  }
  if (kv.n_ctx < t_prompt) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, kv.n_ctx);
    return {};
  }
  const int64_t H = hp.dec_hidden_size;
  PrefillGraph r;
  r.t_prompt = t_prompt;
  r.t_audio = t_audio;
  r.prefix_len = prefix_len;
  r.suffix_len = suffix_len;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.input_ids");
  if (t_audio > 0) r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, t_audio), "dec.audio_in");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_prompt), "dec.positions");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.attn_mask");
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
    return {};
  }
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, r.input_ids);
  r.token_emb = tap(e, "dec.token_emb");
  // The audio slots' own ids never reach the model: their rows are the adaptor's.
  ggml_tensor* x = e;
  if (t_audio > 0) {
    x = r.audio_in;
    if (prefix_len > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, H, prefix_len, e->nb[1], 0), x, 1);
    if (suffix_len > 0) {
      const size_t off = static_cast<size_t>(prefix_len + t_audio) * e->nb[1];
      x = ggml_concat(ctx, x, ggml_view_2d(ctx, e, H, suffix_len, e->nb[1], off), 1);
    }
    r.with_audio = tap(x, "dec.inputs_embeds.with_audio");
  } else {
    r.with_audio = x;
  }
  const causal_lm::BlockParams params = params_of(hp);
  const int n = static_cast<int>(w.dec_layers.size());
  char buf[64];
  for (int l = 0; l < n; ++l) {
    causal_lm::BlockOpts opts;
    opts.flash = flash;
    opts.last_row_only = last_row_only && l == n - 1;
    x = causal_lm::block_prefill(ctx, r.graph, x, view_of(w.dec_layers[static_cast<size_t>(l)]), params, kv, l,
                                 t_prompt, r.attn_mask, r.positions, opts);
    if (x == nullptr) return {};
    if (l == 0) r.block0_out = tap(x, "dec.block.0.out");
    if (l == n - 1 && l > 0) {
      std::snprintf(buf, sizeof buf, "dec.block.%d.out", l);
      r.block_last_out = tap(x, buf);
    }
  }
  ggml_tensor* y = x;
  if (y->ne[1] > 1) y = ggml_view_2d(ctx, y, H, 1, y->nb[1], static_cast<size_t>(y->ne[1] - 1) * y->nb[1]);
  y = normed(ctx, w, hp, y);
  r.out_before_head = tap(y, "dec.out_before_head");
  r.logits = tap(ggml_reshape_1d(ctx, head(ctx, w, y), hp.vocab_size), "dec.logits_raw.prefill");
  ggml_set_output(r.logits);
  ggml_build_forward_expand(r.graph, r.logits);
  for (ggml_tensor* t : {r.token_emb, r.with_audio, r.block0_out, r.block_last_out, r.out_before_head}) {
    if (t != nullptr) ggml_build_forward_expand(r.graph, t);
  }
  return r;
}

StepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                           const causal_lm::KvCache& kv, int32_t n_kv, bool flash) {
  if (ctx == nullptr || n_kv <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", n_kv);
    return {};
  }
  if (kv.k == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano step: kv_cache not initialized");
    return {};
  }
  if (n_kv > kv.n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, kv.n_ctx);
    return {};
  }
  StepGraph r;
  r.n_kv = n_kv;
  r.input_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
  r.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
  r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano step: ggml_new_graph_custom failed");
    return {};
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, r.input_id);
  const causal_lm::BlockParams params = params_of(hp);
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    x = causal_lm::block_step(ctx, r.graph, x, view_of(w.dec_layers[l]), params, kv, static_cast<int32_t>(l), n_kv,
                              r.mask, r.position, r.kv_idx, flash);
    if (x == nullptr) return {};
  }
  r.logits = named(ggml_reshape_1d(ctx, head(ctx, w, normed(ctx, w, hp, x)), hp.vocab_size), "step.logits");
  r.argmax = named(ggml_argmax(ctx, r.logits), "step.argmax");
  ggml_set_output(r.logits);
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(r.graph, r.argmax);
  ggml_build_forward_expand(r.graph, r.logits);
  return r;
}

PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                const FunAsrNanoHParams& hp, const causal_lm::KvCache& kv, int32_t t,
                                                int32_t t_audio, int32_t b, bool flash) {
  if (!flash || ctx == nullptr || t < 1 || t_audio < 1 || b < 1 || kv.k == nullptr ||
      kv.n_seq != static_cast<uint32_t>(b) || kv.n_ctx < t) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
    return {};
  }
  const int64_t H = hp.dec_hidden_size, TB = int64_t{t} * b;
  PrefillBatchedGraph r;
  r.t = t;
  r.t_audio = t_audio;
  r.b = b;
  r.ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, t, b), "dec.batch.input_ids");
  r.audio_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, TB), "dec.batch.audio_rows");
  r.token_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, TB), "dec.batch.token_mask");
  // The core's batched block reads one rotary position per row of every sequence.
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, TB), "dec.batch.positions");
  r.causal_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t, t, 1, b), "dec.batch.causal_mask");
  r.last_row = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, b), "dec.batch.last_row");
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) return {};
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, r.ids, TB));
  ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, e, r.token_mask), r.audio_rows);
  x = ggml_reshape_3d(ctx, x, H, t, b);
  const causal_lm::BlockParams params = params_of(hp);
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    x = causal_lm::block_prefill_batched(ctx, r.graph, x, view_of(w.dec_layers[l]), params, kv,
                                         static_cast<int32_t>(l), t, r.causal_mask, r.positions, true);
    if (x == nullptr) return {};
  }
  ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_row), H, b);
  r.logits = ggml_reshape_2d(ctx, head(ctx, w, normed(ctx, w, hp, last)), hp.vocab_size, b);
  r.argmax = ggml_argmax(ctx, r.logits);
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(r.graph, r.argmax);
  ggml_build_forward_expand(r.graph, r.logits);
  return r;
}

causal_lm::StepBatchedIO build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                  const FunAsrNanoHParams& hp, const causal_lm::KvCache& kv,
                                                  int32_t n_kv, int32_t b, bool flash) {
  if (!flash || ctx == nullptr || n_kv < 1 || b < 1 || kv.k == nullptr || kv.n_seq != static_cast<uint32_t>(b) ||
      kv.n_ctx < n_kv) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano step(batched): invalid arg");
    return {};
  }
  causal_lm::StepBatchedIO io;
  io.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b), "step.batch.input_ids");
  io.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b), "step.batch.positions");
  io.kv_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, b), "step.batch.kv_idx");
  io.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, b), "step.batch.mask");
  io.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (io.graph == nullptr) return {};
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_get_rows(ctx, w.token_embd, io.token_ids), hp.dec_hidden_size, 1, b);
  const causal_lm::BlockParams params = params_of(hp);
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    x = causal_lm::block_step_batched(ctx, io.graph, x, view_of(w.dec_layers[l]), params, kv,
                                      static_cast<int32_t>(l), n_kv, io.self_mask, io.positions, io.kv_rows, true);
    if (x == nullptr) return {};
  }
  x = ggml_reshape_2d(ctx, x, hp.dec_hidden_size, b);
  io.argmax = ggml_argmax(ctx, head(ctx, w, normed(ctx, w, hp, x)));
  ggml_set_output(io.argmax);
  ggml_build_forward_expand(io.graph, io.argmax);
  return io;
}

}  // namespace transcribe::funasr_nano
