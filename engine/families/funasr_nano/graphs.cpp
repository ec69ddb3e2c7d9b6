#include "engine/families/funasr_nano/graphs.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/sanm.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::funasr_nano {

using audio_lm::input;
using audio_lm::tap;
using conformer::linear;
using conformer::named;
using debug::mark_tensor_for_dump;

namespace {

// A residual stack whose first, middle (index n / 2, from the second layer on) and last
// layers are named for the dumps.
ggml_tensor* stack(ggml_context* ctx, ggml_tensor* x, const std::vector<EncBlock>& blocks,
                   const sanm::SanmBlockParams& p, const char* prefix, ggml_tensor*& first, ggml_tensor*& mid,
                   ggml_tensor*& last) {
  const int n = static_cast<int>(blocks.size());
  const int m = n / 2;
  for (int i = 0; i < n; ++i) {
    x = sanm::sanm_block_residual(ctx, x, blocks[static_cast<size_t>(i)], p);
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

ggml_tensor* adaptor_norm(ggml_context* ctx, ggml_tensor* x, const weights::Affine& norm, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), norm.w), norm.b);
}

ggml_tensor* adaptor_block(ggml_context* ctx, ggml_tensor* h, const AdaptorBlock& b, const FunAsrNanoHParams& hp) {
  const int64_t T = h->ne[1], L = hp.adaptor_llm_dim, Nh = hp.adaptor_n_heads, Dh = hp.adaptor_d_head;
  const float eps = hp.adaptor_layer_norm_eps;
  ggml_tensor* a = adaptor_norm(ctx, h, b.norm_attn, eps);
  auto heads = [&](const weights::Affine& proj) {
    ggml_tensor* y = ggml_reshape_3d(ctx, linear(ctx, a, proj), Dh, Nh, T);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [Dh, T, Nh]
  };
  ggml_tensor* q = heads(b.q);
  ggml_tensor* k = heads(b.k);
  ggml_tensor* v = heads(b.v);
  ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(Dh)), 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
  o = ggml_reshape_2d(ctx, o, L, T);
  h = ggml_add(ctx, h, linear(ctx, o, b.out));
  ggml_tensor* f = adaptor_norm(ctx, h, b.norm_ffn, eps);
  f = ggml_relu(ctx, linear(ctx, f, b.fc1));
  return ggml_add(ctx, h, linear(ctx, f, b.fc2));
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t t) {
  if (ctx == nullptr || t <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
            static_cast<void*>(ctx), t);
    return {};
  }
  const int64_t din = hp.enc.d_input;
  sanm::SanmBlockParams p;
  p.n_heads = hp.enc.n_heads;
  p.d_attn = hp.enc.d_model;
  p.fsmn_kernel = hp.enc.kernel_size;
  p.flash = 1;
  EncoderGraph g;
  g.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, t), "frontend.in");
  tap(g.input, "frontend.fbank.lfr.cmvn.out");
  g.pe_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, t), "pe.in");
  ggml_tensor* x = ggml_scale(ctx, g.input, std::sqrt(static_cast<float>(hp.enc.d_model)));
  g.embed_out = tap(ggml_add(ctx, x, g.pe_in), "enc.embed.out");
  g.encoders0_out = tap(sanm::sanm_block_projection(ctx, g.embed_out, w.enc.first, p), "enc.encoders0.0.out");
  x = stack(ctx, g.encoders0_out, w.enc.blocks, p, "enc.encoders", g.encoders_first, g.encoders_mid, g.encoders_last);
  g.after_norm = tap(sanm::sv_layer_norm(ctx, x, w.enc.after_norm.w, w.enc.after_norm.b), "enc.after_norm.out");
  x = stack(ctx, g.after_norm, w.enc.tp_blocks, p, "enc.tp_encoders", g.tp_first, g.tp_mid, g.tp_last);
  g.tp_norm = g.out = tap(sanm::sv_layer_norm(ctx, x, w.enc.tp_norm.w, w.enc.tp_norm.b), "enc.tp_norm.out");
  g.graph = audio_lm::output_graph(ctx, g.out, 8192, "funasr_nano encoder",
                                   {g.embed_out, g.encoders0_out, g.encoders_first, g.encoders_mid, g.encoders_last,
                                    g.after_norm, g.tp_first, g.tp_mid, g.tp_last});
  if (g.graph == nullptr) return {};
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
  ggml_tensor* h = g.linear1_out = tap(linear(ctx, g.input, w.linear1), "adaptor.linear1.out");
  h = g.linear2_out = tap(linear(ctx, ggml_relu(ctx, h), w.linear2), "adaptor.linear2.out");
  for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
    h = adaptor_block(ctx, h, w.adaptor_blocks[i], hp);
    if (i == 0) g.block0_out = tap(h, "adaptor.blocks.0.out");
  }
  g.out = tap(h, "adaptor.out");
  g.graph = audio_lm::output_graph(ctx, g.out, 2048, "funasr_nano adaptor",
                                   {g.linear1_out, g.linear2_out, g.block0_out});
  if (g.graph == nullptr) return {};
  return g;
}

}  // namespace transcribe::funasr_nano
