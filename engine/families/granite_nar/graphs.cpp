#include "engine/families/granite_nar/graphs.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/granite/encoder.h"
#include "engine/families/granite/graphs.h"

namespace transcribe::granite_nar {

using audio_lm::input;
using audio_lm::tap;
using conformer::linear;
using conformer::mul_mat_f32acc;

using granite::ln;
using granite::rms;

namespace {

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// The tanh-approximated GELU written out: ggml's own reads a half-precision table, which
// is not exact enough for the projector.
ggml_tensor* gelu_tanh(ggml_context* ctx, ggml_tensor* x) {
  const float k = std::sqrt(2.0f / static_cast<float>(M_PI));
  ggml_tensor* inner = ggml_add(ctx, x, ggml_scale(ctx, ggml_mul(ctx, ggml_sqr(ctx, x), x), 0.044715f));
  ggml_tensor* t = ggml_tanh(ctx, ggml_scale(ctx, inner, k));
  return ggml_mul(ctx, ggml_scale(ctx, x, 0.5f), ggml_scale_bias(ctx, t, 1.0f, 1.0f));
}

}  // namespace

int32_t captured_layer(int32_t entry, int32_t n_layers) {
  if (entry > 0) return entry - 1;
  if (entry < 0) return entry + n_layers;
  return 0;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t t, bool /*flash*/) {
  EncoderGraph r;
  granite::EncLayerInputs in;
  ggml_tensor* x = granite::build_encoder_stem(ctx, w, hp, t, r, in);
  if (x == nullptr) return r;
  const int n = hp.enc_n_layers, feedback = n / 2 - 1;
  std::vector<ggml_tensor*> slots(hp.enc_layer_indices.size(), nullptr);
  char name[64];
  auto named_block = [&](int l, ggml_tensor* v) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", l);
    return tap(v, name);
  };
  for (int l = 0; l < n; ++l) {
    ggml_tensor* stages[4] = {};
    x = granite::build_encoder_layer(ctx, x, w.enc_blocks[static_cast<size_t>(l)], in, l == 0 ? stages : nullptr);
    if (x == nullptr) return EncoderGraph{};
    if (l == 0) {
      static const char* const stage_names[4] = {"enc.block.0.post_ff1", "enc.block.0.post_attn",
                                                 "enc.block.0.post_conv", "enc.block.0.post_ff2"};
      for (int i = 0; i < 4; ++i) r.block0_stages[i] = tap(stages[i], stage_names[i]);
      // A copy, so a later name on the same layer's output does not rename this tap.
      r.block0_out = tap(ggml_cont(ctx, x), "enc.block.0.out");
    }
    if (l == feedback) {
      r.block_taps[0] = named_block(l, ggml_cont(ctx, x));
      r.ctc_logits = tap(linear(ctx, x, w.ctc_proj), "enc.ctc_logits");
      ggml_set_output(r.ctc_logits);
      ggml_tensor* p = ggml_soft_max(ctx, r.ctc_logits);
      r.blank_probs = ggml_cont(ctx, ggml_view_1d(ctx, ggml_cont(ctx, ggml_view_2d(ctx, p, 1, t, p->nb[1], 0)), t, 0));
      ggml_set_name(r.blank_probs, "enc.mid_blank_probs");
      ggml_set_output(r.blank_probs);
      x = ggml_add(ctx, x, linear(ctx, p, w.ctc_bypass));
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      if (captured_layer(hp.enc_layer_indices[i], n) == l) slots[i] = x;
    }
    if (l == n / 2) r.block_taps[1] = named_block(l, ggml_cont(ctx, x));
    if (l == n - 1) r.block_taps[2] = named_block(l, ggml_cont(ctx, x));
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == nullptr) {
      log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
              hp.enc_layer_indices[i]);
      return r;
    }
  }
  ggml_tensor* cat = slots.empty() ? nullptr : ggml_cont(ctx, slots[0]);
  for (size_t i = 1; i < slots.size(); ++i) cat = ggml_concat(ctx, cat, slots[i], 0);
  if (cat == nullptr) return r;
  r.cat_out = cat;
  ggml_set_name(r.cat_out, "enc.cat_out");
  ggml_set_output(r.cat_out);
  if (w.ctc_bpe.w != nullptr) {
    r.bpe_logits = linear(ctx, x, w.ctc_bpe);
    ggml_set_name(r.bpe_logits, "enc.ctc_bpe_logits");
    ggml_set_output(r.bpe_logits);
  }
  r.graph = seq2seq::new_graph(ctx, 16384, "granite_nar encoder");
  if (r.graph == nullptr) return r;
  audio_lm::expand_all(r.graph, {r.cat_out, r.ctc_logits, r.bpe_logits, r.blank_probs, r.input_linear_out, r.block0_out,
                                 r.block0_stages[0], r.block0_stages[1], r.block0_stages[2], r.block0_stages[3],
                                 r.block_taps[0], r.block_taps[1], r.block_taps[2]});
  return r;
}

ProjectorGeometry projector_geometry(const GraniteNarHParams& hp, int32_t t) {
  return granite::window_geometry(hp.prj_block_size, hp.prj_downsample_rate, t);
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                     int32_t t) {
  const int32_t P = hp.prj_hidden, heads = hp.prj_n_heads;
  const int32_t dh = heads > 0 ? P / heads : 0;
  if (heads < 1 || P != heads * dh) {
    log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", P, heads);
    return {};
  }
  const ProjectorGeometry g = projector_geometry(hp, t);
  if (ctx == nullptr || t < 1 || g.n_audio < 1) return {};
  const int64_t De = hp.prj_encoder_dim, nL = hp.prj_num_encoder_layers, B = hp.prj_block_size;
  const int64_t D = hp.prj_downsample_rate, qpw = g.queries_per_window;
  const float eps = hp.prj_layernorm_eps;
  ProjectorGraph r{g};
  r.enc_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, De * nL, t), "proj.enc_in");
  ggml_tensor* normed = nullptr;
  const size_t es = ggml_element_size(r.enc_in);
  for (int64_t i = 0; i < nL; ++i) {
    ggml_tensor* part = ggml_cont(ctx, ggml_view_2d(ctx, r.enc_in, De, t, r.enc_in->nb[1], static_cast<size_t>(i * De) * es));
    part = ln(ctx, part, w.prj_layer_norm[static_cast<size_t>(i)], eps);
    normed = normed == nullptr ? part : ggml_concat(ctx, normed, part, 0);
  }
  ggml_tensor* h = gelu_tanh(ctx, linear(ctx, normed, w.layer_projector));  // [P, T]
  if (g.window_pad > 0) {
    r.t_pad_zero = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, P, g.window_pad), "proj.t_pad_zero");
    h = ggml_concat(ctx, h, r.t_pad_zero, 1);
  }
  h = ggml_reshape_3d(ctx, h, P, B, g.n_windows);
  ggml_tensor* kv = ggml_add(ctx, h, ggml_reshape_3d(ctx, as_f32(ctx, w.window_positions), P, B, 1));
  // Each query starts as the mean of its D frames (padding frames included) plus its embedding.
  ggml_tensor* groups = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, h, P, D, qpw, g.n_windows), 1, 0, 2, 3));
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_mean(ctx, groups), P, qpw, g.n_windows);
  x = ggml_add(ctx, x, ggml_reshape_3d(ctx, as_f32(ctx, w.query), P, qpw, 1));
  for (const GraniteNarProjBlock& b : w.proj_blocks) {
    ggml_tensor* a = ln(ctx, x, b.norm_attn, eps);
    ggml_tensor* att =
        granite::qformer_attn(ctx, linear(ctx, a, b.q), linear(ctx, kv, b.k), linear(ctx, kv, b.v), heads, dh);
    x = ggml_add(ctx, x, linear(ctx, att, b.out));
    ggml_tensor* f = ln(ctx, x, b.norm_ffn, eps);
    x = ggml_add(ctx, x, linear(ctx, ggml_silu(ctx, linear(ctx, f, b.fc1)), b.fc2));
  }
  r.qformer_out = tap(x, "proj.qformer.out");
  ggml_tensor* y = ggml_reshape_2d(ctx, ln(ctx, x, w.out_norm, eps), P, g.n_audio);
  r.out = tap(linear(ctx, y, w.out_linear), "proj.out");
  r.graph = audio_lm::output_graph(ctx, r.out, 4096, "granite_nar projector", {r.qformer_out});
  return r;
}

ForwardGraph build_forward_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t n_audio, int32_t n_text) {
  if (ctx == nullptr || n_audio < 1 || n_text < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return {};
  }
  const int64_t Dt = hp.lm.hidden, hd = hp.lm.head_dim, nh = hp.lm.n_heads, nkv = hp.lm.n_kv_heads;
  const int64_t L = int64_t{n_audio} + n_text;
  ForwardGraph r;
  r.n_audio = n_audio;
  r.n_text = n_text;
  r.n_total = static_cast<int32_t>(L);
  r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Dt, n_audio), "dec.audio_in");
  r.text_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_text), "dec.text_ids");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, L), "dec.positions");
  r.graph = seq2seq::new_graph(ctx, 16384, "granite_nar decoder");
  if (r.graph == nullptr) return {};
  ggml_tensor* text = as_f32(ctx, ggml_get_rows(ctx, w.decoder.token_embd, r.text_ids));
  r.flat_embeds = tap(ggml_concat(ctx, r.audio_in, text, 1), "dec.flat_embeds");
  ggml_tensor* x = ggml_scale(ctx, r.flat_embeds, hp.dec_embedding_multiplier);
  auto rope = [&](ggml_tensor* t, int64_t heads) {
    return ggml_rope_ext(ctx, ggml_reshape_3d(ctx, t, hd, heads, L), r.positions, nullptr, static_cast<int>(hd),
                         GGML_ROPE_TYPE_NEOX, hp.lm.max_positions, hp.lm.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  for (const audio_lm::LmLayer& b : w.decoder.layers) {
    ggml_tensor* h = rms(ctx, x, b.attn_norm_w, hp.lm.rms_eps);
    ggml_tensor* q = ggml_permute(ctx, rope(mul_mat_f32acc(ctx, b.q_w, h), nh), 0, 2, 1, 3);  // [hd, L, nh]
    ggml_tensor* k = ggml_cont(ctx, ggml_permute(ctx, rope(mul_mat_f32acc(ctx, b.k_w, h), nkv), 0, 2, 1, 3));
    ggml_tensor* v = ggml_reshape_3d(ctx, mul_mat_f32acc(ctx, b.v_w, h), hd, nkv, L);
    // No mask: audio and text positions see each other both ways. Query head h reads
    // kv head h / (nh / nkv), which the product's broadcast gives.
    ggml_tensor* probs =
        ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, hp.dec_attention_multiplier, 0.0f);  // [L, L, nh]
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));                        // [L, hd, nkv]
    ggml_tensor* att = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, probs), 0, 2, 1, 3));
    att = ggml_reshape_2d(ctx, att, hd * nh, L);
    x = ggml_add(ctx, x, ggml_scale(ctx, mul_mat_f32acc(ctx, b.o_w, att), hp.dec_residual_multiplier));
    ggml_tensor* f = rms(ctx, x, b.ffn_norm_w, hp.lm.rms_eps);
    ggml_tensor* g =
        ggml_mul(ctx, ggml_silu(ctx, mul_mat_f32acc(ctx, b.gate, f)), mul_mat_f32acc(ctx, b.up, f));
    x = ggml_add(ctx, x, ggml_scale(ctx, mul_mat_f32acc(ctx, b.down_w, g), hp.dec_residual_multiplier));
  }
  ggml_tensor* y = rms(ctx, x, w.decoder.output_norm, hp.lm.rms_eps);
  y = ggml_view_2d(ctx, y, Dt, n_text, y->nb[1], static_cast<size_t>(n_audio) * y->nb[1]);
  ggml_tensor* logits = mul_mat_f32acc(ctx, w.decoder.token_embd, y);
  if (hp.dec_logits_scaling > 0 && hp.dec_logits_scaling != 1.0f) {
    logits = ggml_scale(ctx, logits, 1.0f / hp.dec_logits_scaling);
  }
  r.text_logits = tap(logits, "dec.text_logits");
  ggml_set_output(r.text_logits);
  ggml_build_forward_expand(r.graph, r.text_logits);
  ggml_build_forward_expand(r.graph, r.flat_embeds);
  return r;
}

}  // namespace transcribe::granite_nar
