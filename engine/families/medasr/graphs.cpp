#include "engine/families/medasr/graphs.h"

#include <cmath>

#include "engine/core/backends.h"
#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::medasr {

namespace {

ggml_tensor* mm(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// A scaling by exactly 1 is left out of the graph.
ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float s) { return s == 1.0f ? x : ggml_scale(ctx, x, s); }

ggml_tensor* weighted_sum(ggml_context* ctx, ggml_tensor* x, float w0, ggml_tensor* f, float w1) {
  return ggml_add(ctx, scaled(ctx, x, w0), scaled(ctx, f, w1));
}

ggml_tensor* transpose01(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* n, ggml_tensor* up, ggml_tensor* down,
                          const MedAsrHParams& hp) {
  ggml_tensor* f = mm(ctx, down, ggml_silu(ctx, mm(ctx, up, norm(ctx, x, n, hp.layer_norm_eps))));
  return weighted_sum(ctx, x, hp.ff_residual_w0, f, hp.ff_residual_w1);
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, const conformer::BlockView& b, const MedAsrHParams& hp,
                       ggml_tensor* pos, ggml_tensor* mask, bool flash) {
  const int64_t hidden = hp.hidden, heads = hp.n_heads, d = hidden / heads, t = x->ne[1], batch = x->ne[2];
  ggml_tensor* h = norm(ctx, x, b.attn_norm.w, hp.layer_norm_eps);
  auto heads_of = [&](ggml_tensor* w) { return ggml_reshape_4d(ctx, mm(ctx, w, h), d, heads, t, batch); };
  auto rope = [&](ggml_tensor* y) {
    return ggml_rope_ext(ctx, y, pos, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                         hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  ggml_tensor* q = ggml_permute(ctx, rope(heads_of(b.q.w)), 0, 2, 1, 3);  // (d, T, H, B)
  ggml_tensor* k = ggml_permute(ctx, rope(heads_of(b.k.w)), 0, 2, 1, 3);
  ggml_tensor* v = ggml_permute(ctx, heads_of(b.v.w), 0, 2, 1, 3);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  ggml_tensor* out;
  if (flash && mask == nullptr) {
    out = ggml_flash_attn_ext(ctx, q, ggml_cont(ctx, k), ggml_cont(ctx, v), nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);  // (d, H, T, B)
  } else {
    out = conformer::softmax_attention(ctx, q, k, v, mask, scale);
  }
  out = ggml_reshape_3d(ctx, out, hidden, t, batch);
  return ggml_add(ctx, x, mm(ctx, b.out.w, out));
}

ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int n_frames,
                                 const char* backend_name, int n_batch, bool masks) {
  EncoderBuild e;
  if (ctx == nullptr || n_frames <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
            n_frames);
    return e;
  }
  const int64_t b = n_batch < 2 ? 1 : n_batch, hidden = hp.hidden;
  e.mel = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.fe_num_mels, n_frames, 1, b), "mel.in");
  debug::mark_tensor_for_dump(e.mel);
  ggml_tensor* x = ggml_reshape_3d(ctx, e.mel, hp.fe_num_mels, n_frames, b);
  const bool direct_pw = conformer::detect_direct_pw(backend_name);

  const int stride = hp.sub_kernel < 1 ? 2 : hp.sub_stride;
  x = ggml_relu(ctx, ggml_add(ctx, mm(ctx, w.dense0.w, x), w.dense0.b));
  e.sub_acts[0] = debug::mark_tensor_for_dump(x);
  x = transpose01(ctx, x);  // (T, hidden, B)
  x = conformer::conv_1d_relu(ctx, x, w.conv0, stride, 0);
  e.sub_acts[1] = debug::mark_tensor_for_dump(x);
  x = conformer::conv_1d_relu(ctx, x, w.conv1, stride, 0);
  e.sub_acts[2] = debug::mark_tensor_for_dump(x);
  x = transpose01(ctx, x);  // (sub_channels, T_enc, B)
  ggml_tensor* d1 = w.dense1.w;
  if (d1->type != GGML_TYPE_F32 && d1->type != GGML_TYPE_F16) d1 = ggml_cast(ctx, d1, GGML_TYPE_F32);
  x = ggml_add(ctx, mm(ctx, d1, x), w.dense1.b);
  ggml_set_name(x, "enc.subsampling.out");
  e.subsampling = debug::mark_tensor_for_dump(x);
  const int64_t t_enc = x->ne[1];

  if (hp.n_layers < 1) {
    e.out = x;
    e.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(e.graph, x);
    return e;
  }
  e.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.positions");
  if (b > 1 && masks) {
    e.attn_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, 1, b), "enc.attn_pad_mask");
    e.conv_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, b, 1), "enc.conv_pad_mask");
  }
  for (int l = 0; l < hp.n_layers; ++l) {
    char name[64];
    ggml_tensor* s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
    std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", l);
    e.bn_scale.push_back(input(s, name));
    ggml_tensor* sh = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
    std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", l);
    e.bn_shift.push_back(input(sh, name));
  }
  bool flash = true, flash2 = false;
  flash::apply_env_overrides(flash, flash2);

  // Only the convolution module reads these: the attention is the family's own.
  conformer::BlockParams cp = conformer::encoder_block_params(hp.hidden, hp.n_heads, hp.conv_kernel,
                                                              conformer::kFlashKvAuto, false,
                                                              {.direct_pw = direct_pw, .direct_dw = true});
  cp.conv_left_pad = (hp.conv_kernel - 1) / 2;
  cp.conv_right_pad = hp.conv_kernel - 1 - (hp.conv_kernel - 1) / 2;
  cp.conv_mask = e.conv_mask != nullptr ? ggml_reshape_3d(ctx, e.conv_mask, t_enc, 1, b) : nullptr;
  cp.conv_norm_kind = 0;
  for (int l = 0; l < hp.n_layers; ++l) {
    // The folded batch norm is this graph's input, filled from the host tables.
    conformer::BlockView blk = w.blocks[static_cast<size_t>(l)].view;
    blk.conv_bn_scale = e.bn_scale[static_cast<size_t>(l)];
    blk.conv_bn_shift = e.bn_shift[static_cast<size_t>(l)];
    ggml_tensor* x1 = feed_forward(ctx, x, blk.ff1_norm.w, blk.ff1_up.w, blk.ff1_down.w, hp);
    ggml_tensor* x2 = attention(ctx, x1, blk, hp, e.positions, e.attn_mask, flash);
    ggml_tensor* c = conformer::conv_module(ctx, norm(ctx, x2, blk.conv_norm.w, hp.layer_norm_eps), blk, cp);
    ggml_tensor* x3 = weighted_sum(ctx, x2, hp.conv_residual_w0, c, hp.conv_residual_w1);
    ggml_tensor* x4 = feed_forward(ctx, x3, blk.ff2_norm.w, blk.ff2_up.w, blk.ff2_down.w, hp);
    if (l == 0) {
      const char* names[] = {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
                             "enc.block.0.post_ff2"};
      ggml_tensor* taps[] = {x1, x2, x3, x4};
      for (int i = 0; i < 4; ++i) {
        ggml_set_name(taps[i], names[i]);
        e.block0[i] = debug::mark_tensor_for_dump(taps[i]);
      }
    }
    x = norm(ctx, x4, blk.out_norm.w, hp.layer_norm_eps);
    ggml_format_name(x, "enc.block.%d.out", l);
    e.blocks.push_back(debug::mark_tensor_for_dump(x));
  }
  x = norm(ctx, x, w.out_norm, hp.layer_norm_eps);
  ggml_set_name(x, "enc.out_norm.out");
  e.out_norm = debug::mark_tensor_for_dump(x);
  ggml_tensor* head = ggml_reshape_2d(ctx, w.ctc.w, hidden, hp.ctc_vocab_size);
  e.logits_raw = ggml_add(ctx, mm(ctx, head, x), w.ctc.b);
  ggml_set_name(e.logits_raw, "enc.ctc_logits.raw");
  ggml_set_output(e.logits_raw);
  e.out = e.logits_raw;
  e.logits_tm = transpose01(ctx, e.logits_raw);
  ggml_set_name(e.logits_tm, "enc.ctc_logits");
  debug::mark_tensor_for_dump(e.logits_tm);
  ggml_set_output(e.logits_tm);

  e.graph = seq2seq::new_graph(ctx, 8192, "medasr encoder");
  if (e.graph == nullptr) return e;
  ggml_build_forward_expand(e.graph, e.logits_raw);
  ggml_build_forward_expand(e.graph, e.logits_tm);
  return e;
}

}  // namespace transcribe::medasr
