#include "engine/families/canary_qwen/graphs.h"

#include <cmath>
#include <cstdio>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::canary_qwen {

using conformer::linear;
using conformer::named;
using debug::mark_tensor_for_dump;

namespace {

ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_input(t);
  return name != nullptr ? named(t, name) : t;
}

causal_lm::BlockView view_of(const DecBlockSlots& b) {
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

causal_lm::BlockParams params_of(const CanaryQwenHParams& hp) {
  causal_lm::BlockParams p;
  p.n_heads = hp.dec_n_heads;
  p.n_kv_heads = hp.dec_n_kv_heads;
  p.head_dim = hp.dec_head_dim;
  p.n_ctx_orig = hp.dec_max_positions;
  p.rms_eps = hp.rms_norm_eps;
  p.rope_base = hp.rope_theta;
  return p;
}

// Final norm and the tied head: logits [V, cols] of x [H, cols].
ggml_tensor* head(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp, ggml_tensor* x,
                  ggml_tensor** before_head) {
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  if (before_head != nullptr) *before_head = y;
  return ggml_mul_mat(ctx, w.token_embd, y);
}

}  // namespace

void build_relpos_emb_host(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t t) {
  const int64_t rows = t >= 1 ? 2 * int64_t{t} - 1 : 0;
  table.assign(static_cast<size_t>(rows * d), 0.0f);
  inv_freq.assign(static_cast<size_t>(d / 2), 0.0f);
  if (d < 2) return;
  const float step = -9.2103405f / static_cast<float>(d);
  for (int32_t i = 0; i < d / 2; ++i) inv_freq[static_cast<size_t>(i)] = std::exp(static_cast<float>(2 * i) * step);
  for (int64_t r = 0; r < rows; ++r) {
    const float p = static_cast<float>(t - 1 - r);
    float* row = table.data() + r * d;
    for (int32_t i = 0; i < d / 2; ++i) {
      const float angle = p * inv_freq[static_cast<size_t>(i)];
      row[2 * i] = std::sin(angle);
      row[2 * i + 1] = std::cos(angle);
    }
  }
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, bool flash, const char* backend_name) {
  conformer::ConvPolicy policy;
  policy.direct_pw = conformer::detect_direct_pw(backend_name);
  policy.direct_dw = conformer::resolve_conv_direct("TRANZODEZO_CONV_DIRECT_DW", "TRANZODEZO_CONV_NO_DIRECT_DW", true);
  if (ctx == nullptr || n_mel_frames < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
            static_cast<void*>(ctx), n_mel_frames);
    return {};
  }
  if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
            hp.subsampling_factor, hp.num_mels);
    return {};
  }
  EncoderBuild r;
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128), "mel.in");
  ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre, r.mel_in, policy, "enc.pre_encode", kFamily, nullptr);
  if (x == nullptr) return {};
  r.pre_encode_out = mark_tensor_for_dump(x);
  const int64_t t_enc = x->ne[1];
  const int n_layers = static_cast<int>(w.enc.size());
  if (n_layers > 0) {
    r.pos_emb_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * t_enc - 1), "pos_emb.in");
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
    x = conformer::build_conformer_block(ctx, x, r.pos_emb_in, w.enc[static_cast<size_t>(l)].view, params);
    if (x == nullptr) return {};
    if (l == 0) r.block0_out = mark_tensor_for_dump(named(x, "enc.block.0.out"));
    if (l != 0 && (l == n_layers / 2 || l == n_layers - 1)) {
      std::snprintf(buf, sizeof buf, "enc.block.%d.out", l);
      mark_tensor_for_dump(named(x, buf));
    }
    if (l == n_layers / 2) r.block_mid_out = x;
    if (l == n_layers - 1) r.block_last_out = x;
  }
  r.enc_final = mark_tensor_for_dump(named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final"));
  r.out = linear(ctx, x, w.proj_w, w.proj_b);
  r.out = mark_tensor_for_dump(named(r.out, "perception.proj.out"));
  ggml_set_output(r.out);
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
    return {};
  }
  ggml_build_forward_expand(r.graph, r.out);
  ggml_build_forward_expand(r.graph, r.enc_final);
  return r;
}

PrefillBuild build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                 const causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio, int32_t prefix_len,
                                 int32_t suffix_len, bool flash, bool last_only) {
  if (ctx == nullptr || t_prompt < 1 || t_audio < 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
    return {};
  }
  if (prefix_len < 0 || suffix_len < 0 || prefix_len + t_audio + suffix_len != t_prompt) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
            prefix_len, t_audio, suffix_len, t_prompt);
    return {};
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: kv_cache not initialized");
    return {};
  }
  if (kv.n_ctx < t_prompt) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, kv.n_ctx);
    return {};
  }
  const int64_t H = hp.dec_hidden;
  PrefillBuild r;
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
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
    return {};
  }
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, r.input_ids);
  ggml_tensor* x = e;
  if (t_audio > 0) {
    x = r.audio_in;
    if (prefix_len > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, H, prefix_len, e->nb[1], 0), x, 1);
    if (suffix_len > 0) {
      const size_t off = static_cast<size_t>(t_prompt - suffix_len) * e->nb[1];
      x = ggml_concat(ctx, x, ggml_view_2d(ctx, e, H, suffix_len, e->nb[1], off), 1);
    }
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
      if (l == n - 1 && l != n / 2) r.block_last_out = x;
    }
  }
  ggml_tensor* y = nullptr;
  if (x->ne[1] > 1) x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
  r.logits = head(ctx, w, hp, x, &y);
  r.out_before_head = mark_tensor_for_dump(named(y, "dec.out_before_head"));
  r.logits = mark_tensor_for_dump(named(ggml_reshape_1d(ctx, r.logits, hp.dec_vocab), "dec.logits_raw.gen0"));
  ggml_set_output(r.logits);
  ggml_build_forward_expand(r.graph, r.logits);
  for (ggml_tensor* t : {r.audio_injected, r.block0_out, r.block_mid_out, r.block_last_out, y}) {
    if (t != nullptr) ggml_build_forward_expand(r.graph, t);
  }
  return r;
}

StepBuild build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                           const causal_lm::KvCache& kv, int32_t max_n_kv, bool flash) {
  if (ctx == nullptr || max_n_kv < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
    return {};
  }
  if (kv.k == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: kv_cache not initialized");
    return {};
  }
  if (max_n_kv > kv.n_ctx) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return {};
  }
  StepBuild r;
  r.max_n_kv = max_n_kv;
  r.input_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
  r.position = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
  r.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  r.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (r.graph == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: ggml_new_graph_custom failed");
    return {};
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, r.input_id);
  const causal_lm::BlockParams params = params_of(hp);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    x = causal_lm::block_step(ctx, r.graph, x, view_of(w.dec[l]), params, kv, static_cast<int32_t>(l), max_n_kv,
                              r.mask, r.position, r.kv_idx, flash);
    if (x == nullptr) return {};
  }
  r.logits = named(ggml_reshape_1d(ctx, head(ctx, w, hp, x, nullptr), hp.dec_vocab), "step.logits");
  r.argmax = named(ggml_argmax(ctx, r.logits), "step.argmax");
  ggml_set_output(r.logits);
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(r.graph, r.argmax);
  ggml_build_forward_expand(r.graph, r.logits);
  return r;
}

PrefillBuildBatched build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                const CanaryQwenHParams& hp, const causal_lm::KvCache& kv,
                                                int32_t t_max, int32_t a_max, int32_t n, bool flash) {
  if (!flash || ctx == nullptr || t_max < 1 || a_max < 1 || n < 1 || kv.k == nullptr ||
      kv.n_seq != static_cast<uint32_t>(n) || kv.n_ctx < t_max) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen prefill(batched): invalid arg");
    return {};
  }
  const int64_t H = hp.dec_hidden;
  PrefillBuildBatched r;
  r.t_max = t_max;
  r.a_max = a_max;
  r.n = n;
  r.ids = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, t_max, n), nullptr);
  r.audio_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, int64_t{t_max} * n), nullptr);
  r.text_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, int64_t{t_max} * n), nullptr);
  // Rotary positions per row of every sequence: 0..Tmax-1 repeated.
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, int64_t{t_max} * n), nullptr);
  r.causal_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_max, t_max, 1, n), nullptr);
  r.last_index = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n), nullptr);
  r.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (r.graph == nullptr) return r;
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, r.ids, int64_t{t_max} * n));
  ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, e, r.text_mask), r.audio_rows);
  x = ggml_reshape_3d(ctx, x, H, t_max, n);
  const causal_lm::BlockParams params = params_of(hp);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    x = causal_lm::block_prefill_batched(ctx, r.graph, x, view_of(w.dec[l]), params, kv, static_cast<int32_t>(l),
                                         t_max, r.causal_mask, r.positions, true);
    if (x == nullptr) {
      r.graph = nullptr;
      return r;
    }
  }
  // Each sequence's row at its last prompt position: [H, 1, n].
  ggml_tensor* last = ggml_get_rows(ctx, x, r.last_index);
  last = ggml_reshape_2d(ctx, last, H, n);
  r.logits = ggml_reshape_2d(ctx, head(ctx, w, hp, last, nullptr), hp.dec_vocab, n);
  r.argmax = ggml_argmax(ctx, r.logits);
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(r.graph, r.argmax);
  return r;
}

causal_lm::StepBatchedIO build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                  const CanaryQwenHParams& hp, const causal_lm::KvCache& kv,
                                                  int32_t s, int32_t n, bool flash) {
  if (!flash || ctx == nullptr || s < 1 || n < 1 || kv.k == nullptr || kv.n_seq != static_cast<uint32_t>(n) ||
      kv.n_ctx < s) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step(batched): invalid arg");
    return {};
  }
  causal_lm::StepBatchedIO io;
  io.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), nullptr);
  io.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), nullptr);
  io.kv_rows = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), nullptr);
  io.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, s, 1, 1, n), nullptr);
  io.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (io.graph == nullptr) return {};
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_get_rows(ctx, w.token_embd, io.token_ids), hp.dec_hidden, 1, n);
  const causal_lm::BlockParams params = params_of(hp);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    x = causal_lm::block_step_batched(ctx, io.graph, x, view_of(w.dec[l]), params, kv, static_cast<int32_t>(l), s,
                                      io.self_mask, io.positions, io.kv_rows, true);
    if (x == nullptr) return {};
  }
  x = ggml_reshape_2d(ctx, x, hp.dec_hidden, n);
  ggml_tensor* logits = head(ctx, w, hp, x, nullptr);
  io.argmax = ggml_argmax(ctx, logits);
  ggml_set_output(io.argmax);
  ggml_build_forward_expand(io.graph, io.argmax);
  return io;
}

}  // namespace transcribe::canary_qwen
