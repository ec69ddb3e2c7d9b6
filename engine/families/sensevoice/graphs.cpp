#include "engine/families/sensevoice/graphs.h"

#include <cmath>

#include "engine/core/log.h"
#include "engine/core/sanm.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::sensevoice {

namespace {

ggml_tensor* tap(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  return debug::mark_tensor_for_dump(t);
}

// A residual stack, tapping its first, middle and last layers.
ggml_tensor* stack(ggml_context* ctx, ggml_tensor* x, const std::vector<SenseZuzezBlock>& blocks,
                   const sanm::SanmBlockParams& p, const char* prefix, int mid, ggml_tensor*& first,
                   ggml_tensor*& middle, ggml_tensor*& last) {
  const int n = static_cast<int>(blocks.size());
  for (int i = 0; i < n; ++i) {
    x = sanm::sanm_block_residual(ctx, x, blocks[static_cast<size_t>(i)], p);
    if (i == 0 || i == mid || i == n - 1) {
      ggml_format_name(x, "%s.%d.out", prefix, i);
      debug::mark_tensor_for_dump(x);
      if (i == 0) first = x;
      if (i == mid) middle = x;
      if (i == n - 1) last = x;
    }
  }
  return x;
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const SenseZuzezWeights& w, const SenseZuzezHParams& hp,
                                 int t_lfr, int n_batch, bool masks) {
  EncoderGraph g;
  if (ctx == nullptr || t_lfr <= 0 || n_batch <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
            static_cast<void*>(ctx), t_lfr, n_batch);
    return g;
  }
  const int64_t in = hp.d_input, p_len = t_lfr + k_prefix_len, b = n_batch;
  sanm::SanmBlockParams p;
  p.n_heads = hp.n_heads;
  p.d_attn = hp.d_model;
  p.fsmn_kernel = hp.kernel_size;
  p.flash = 1;

  g.feats = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, in, t_lfr, b);
  ggml_set_name(g.feats, "frontend.in");
  ggml_set_input(g.feats);
  ggml_set_name(g.feats, "frontend.fbank.lfr.cmvn.out");
  debug::mark_tensor_for_dump(g.feats);
  if (masks && b > 1) {
    g.attn_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, p_len, 1, 1, b);
    ggml_set_name(g.attn_mask, "batch.attn_pad_mask");
    ggml_set_input(g.attn_mask);
    g.conv_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, p_len, b);
    ggml_set_name(g.conv_mask, "batch.conv_pad_mask");
    ggml_set_input(g.conv_mask);
    p.attn_mask = g.attn_mask;
    p.fsmn_mask = g.conv_mask;
    p.flash = 0;
  }
  auto ids = [&](const char* name, int64_t n) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
  };
  g.lid_idx = ids("prefix.lid_idx", 1);
  g.event_emo_idx = ids("prefix.event_emo_idx", 2);
  g.textnorm_idx = ids("prefix.textnorm_idx", 1);
  g.pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, p_len);
  ggml_set_name(g.pe, "pe.in");
  ggml_set_input(g.pe);

  g.lid_emb = tap(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
  g.event_emo_emb = tap(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
  g.textnorm_emb = tap(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");
  ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
  if (b > 1) prefix = ggml_repeat(ctx, ggml_reshape_3d(ctx, prefix, in, k_prefix_len, 1),
                                  ggml_new_tensor_3d(ctx, GGML_TYPE_F32, in, k_prefix_len, b));
  else prefix = ggml_reshape_3d(ctx, prefix, in, k_prefix_len, 1);
  g.with_prefix = tap(ggml_concat(ctx, prefix, g.feats, 1), "enc.input.with_prefix");

  ggml_tensor* x = ggml_scale(ctx, g.with_prefix, std::sqrt(static_cast<float>(hp.d_model)));
  g.embedded = tap(ggml_add(ctx, x, g.pe), "enc.embed.out");
  g.first_out = tap(sanm::sanm_block_projection(ctx, g.embedded, w.first, p), "enc.encoders0.0.out");
  x = stack(ctx, g.first_out, w.blocks, p, "enc.encoders", (hp.n_blocks - 1) / 2, g.main_first, g.main_mid,
            g.main_last);
  g.after_norm = tap(sanm::sv_layer_norm(ctx, x, w.after_norm.w, w.after_norm.b), "enc.after_norm.out");
  x = stack(ctx, g.after_norm, w.tp_blocks, p, "enc.tp_encoders", hp.tp_blocks / 2, g.tp_first, g.tp_mid,
            g.tp_last);
  g.tp_norm = tap(sanm::sv_layer_norm(ctx, x, w.tp_norm.w, w.tp_norm.b), "enc.tp_norm.out");
  g.logits = tap(ggml_add(ctx, ggml_mul_mat(ctx, w.head.w, g.tp_norm), w.head.b), "ctc.logits.raw");
  g.out = tap(ggml_log(ctx, ggml_soft_max(ctx, g.logits)), "ctc.log_probs");
  g.graph = seq2seq::output_graph(ctx, g.out, 8192, "sensevoice encoder");
  return g;
}

}  // namespace transcribe::sensevoice
