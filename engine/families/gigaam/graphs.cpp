#include "engine/families/gigaam/graphs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::gigaam {

namespace {

namespace cf = transcribe::conformer;

constexpr float kRopeBase = 5000.0f;

bool names_non_cpu(const char* backend_name) {
  return backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;
}

ggml_tensor* subsample_stage(ggml_context* ctx, ggml_tensor* x, const weights::Affine& conv, int pad,
                             ggml_tensor* mask) {
  ggml_tensor* y = cf::conv_1d_relu(ctx, x, conv, 2, pad);
  return mask != nullptr ? ggml_mul(ctx, y, mask) : y;
}

// [hd, H, T, B] contiguous -> [hd, T, H, B] contiguous.
ggml_tensor* heads_outer(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t heads, int64_t t, int64_t b) {
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, heads, t, b), 0, 2, 1, 3));
}

ggml_tensor* rotary_attention(ggml_context* ctx, ggml_tensor* a, const cf::BlockView& blk, const GigaamHParams& hp,
                              ggml_tensor* positions, ggml_tensor* pad_mask, bool use_flash) {
  const int64_t d = hp.enc_d_model, heads = hp.enc_n_heads, hd = hp.head_dim(), t = a->ne[1], b = a->ne[2];
  // Queries and keys see the rotated input; values the plain normalised one.
  ggml_tensor* r = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, a, hd, heads, t, b), positions, nullptr,
                                 static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, kRopeBase, 1.0f, 0.0f, 1.0f, 32.0f,
                                 1.0f);
  r = ggml_reshape_3d(ctx, ggml_cont(ctx, r), d, t, b);
  ggml_tensor* q = heads_outer(ctx, cf::linear(ctx, r, blk.q), hd, heads, t, b);
  ggml_tensor* k = heads_outer(ctx, cf::linear(ctx, r, blk.k), hd, heads, t, b);
  ggml_tensor* v = heads_outer(ctx, cf::linear(ctx, a, blk.v), hd, heads, t, b);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* merged = use_flash ? ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f)
                                  : cf::softmax_attention(ctx, q, k, v, pad_mask, scale);  // [hd, H, T, B]
  merged = ggml_reshape_3d(ctx, merged, d, t, b);
  return cf::linear(ctx, merged, blk.out);
}

}  // namespace

GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp,
                                       int n_mel_frames, ggml_type /*type*/, const char* backend_name, int batch,
                                       bool masks) {
  GigaamEncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
            n_mel_frames);
    return g;
  }
  const int64_t B = batch > 1 ? batch : 1, T = n_mel_frames;
  const bool with_masks = batch > 1 && masks;
  g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, hp.fe_num_mels, B);
  if (g.mel_in == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
    return g;
  }
  ggml_set_name(g.mel_in, "mel.in");
  ggml_set_input(g.mel_in);
  const auto tm1 = static_cast<uint64_t>(T - 1);
  if (with_masks) {
    g.mask_s1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, static_cast<int64_t>((tm1 >> 1) + 1), 1, B);
    g.mask_s2 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, static_cast<int64_t>((tm1 >> 2) + 1), 1, B);
    ggml_set_name(g.mask_s1, "enc.pre_encode.mask_s1");
    ggml_set_name(g.mask_s2, "enc.pre_encode.mask_s2");
    ggml_set_input(g.mask_s1);
    ggml_set_input(g.mask_s2);
  }
  const int pad = (hp.subs_kernel_size - 1) / 2;
  ggml_tensor* x = subsample_stage(ctx, g.mel_in, w.pre_conv0, pad, g.mask_s1);
  x = subsample_stage(ctx, x, w.pre_conv2, pad, g.mask_s2);
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [d, T', B]
  g.subsample_out = debug::mark_tensor_for_dump(cf::named(x, "enc.subsample.out"));
  const int64_t t_out = x->ne[1];

  if (w.blocks.empty()) {
    g.out = g.subsample_out;
    g.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
  }
  if (with_masks) {
    g.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_out, 1, 1, B);
    g.conv_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_out, 1, B, 1);
    ggml_set_name(g.attn_pad_mask, "enc.attn_pad_mask");
    ggml_set_name(g.conv_pad_mask, "enc.conv_pad_mask");
    ggml_set_input(g.attn_pad_mask);
    ggml_set_input(g.conv_pad_mask);
  }
  g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_out);
  ggml_set_name(g.positions, "enc.positions");
  ggml_set_input(g.positions);

  const bool direct_pw = cf::detect_direct_pw(backend_name);
  const bool use_flash = names_non_cpu(backend_name) && g.attn_pad_mask == nullptr;
  const int n_layers = static_cast<int>(w.blocks.size());
  g.block_outs.reserve(w.blocks.size());
  g.mid_index = n_layers / 2 - 1;
  g.last_index = n_layers - 1;

  // Only the convolution module reads these: the attention is the family's own.
  cf::BlockParams params = cf::encoder_block_params(hp.enc_d_model, hp.enc_n_heads, hp.conv_kernel, cf::kFlashKvAuto,
                                                    false, {.direct_pw = direct_pw, .direct_dw = true});
  params.conv_mask = g.conv_pad_mask;
  params.conv_norm_kind = 1;
  char name[64];
  for (int i = 0; i < n_layers; ++i) {
    const cf::BlockView& blk = w.blocks[static_cast<size_t>(i)].view;
    ggml_tensor* h = cf::macaron_ff_residual(ctx, x, blk.ff1_norm, blk.ff1_up, blk.ff1_down);
    ggml_tensor* a = cf::layer_norm(ctx, h, blk.attn_norm);
    ggml_tensor* h2 = ggml_add(ctx, h, rotary_attention(ctx, a, blk, hp, g.positions, g.attn_pad_mask, use_flash));
    ggml_tensor* c = cf::layer_norm(ctx, h2, blk.conv_norm);
    ggml_tensor* h3 = ggml_add(ctx, h2, cf::conv_module(ctx, c, blk, params));
    ggml_tensor* h4 = cf::macaron_ff_residual(ctx, h3, blk.ff2_norm, blk.ff2_up, blk.ff2_down);
    ggml_tensor* y = cf::layer_norm(ctx, h4, blk.out_norm);
    g.block_outs.push_back(y);
    if (i == 0) {
      g.block0_after_attn = h2;
      g.block0_after_conv = h3;
      g.block0_out = debug::mark_tensor_for_dump(cf::named(y, "enc.block.0.out"));
    }
    if (i == g.mid_index || i == g.last_index) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      if (i != 0) cf::named(y, name);
      debug::mark_tensor_for_dump(y);
      if (i == g.mid_index) g.mid_out = y;
      if (i == g.last_index) g.last_out = y;
    }
    x = y;
  }
  g.encoded = debug::mark_tensor_for_dump(cf::named(x, "rnnt.encoded"));
  ggml_set_output(g.encoded);  // read back after the compute: its memory must not be reused
  g.out = debug::mark_tensor_for_dump(cf::named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.out"));
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

}  // namespace transcribe::gigaam
