#include "engine/families/moonshine_streaming/graphs.h"

#include <cmath>
#include <limits>

#include "engine/core/conformer.h"
#include "engine/core/graph_args.h"
#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/moonshine/graphs.h"

namespace transcribe::moonshine_streaming {

using conformer::layer_norm;
using conformer::linear;
using conformer::mul_mat_f32acc;
using conformer::named;
using debug::mark_tensor_for_dump;

int32_t encoder_frames(int64_t n_samples, int32_t frame_len) {
  if (frame_len < 1 || n_samples < frame_len) return 0;
  const int64_t n = n_samples / frame_len;
  const int64_t t = ((n + 1) / 2 + 1) / 2;
  return t > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(t);
}

void build_sliding_window_mask(int32_t t, int32_t left, int32_t right, float* out) {
  if (t <= 0 || out == nullptr) return;
  for (int32_t i = 0; i < t; ++i) {
    for (int32_t j = 0; j < t; ++j) {
      const bool visible = j <= i ? i - j < left : j - i < right;
      out[static_cast<size_t>(i) * static_cast<size_t>(t) + static_cast<size_t>(j)] =
          visible ? 0.0f : -std::numeric_limits<float>::infinity();
    }
  }
}

bool dump_block_index(int i, int n) {
  if (n <= 8 || i == 0 || i == n - 1) return true;
  for (double f : {0.25, 0.5, 0.75}) {
    if (i == static_cast<int>(std::nearbyint(f * (n - 1)))) return true;  // ties to even
  }
  return false;
}

namespace {

// Left-pads time (ne0 of [T, C, 1]) with 4 zero frames, then convolves causally at stride 2.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x_ct, const weights::Affine& conv) {
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, x_ct));  // [T, C]
  x = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
  x = ggml_pad_ext(ctx, x, 4, 0, 0, 0, 0, 0, 0, 0);
  ggml_tensor* y = conformer::conv_1d_f32(ctx, conv.w, x, 2, 0, 1);  // [T', C_out, 1]
  y = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1])));
  return ggml_add(ctx, y, conv.b);
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int n_samples, bool flash) {
  EncoderBuild r;
  const int32_t L = hp.frame_len;
  if (!graph_args_ok(ctx, "moonshine_streaming encoder", "n_samples", n_samples)) return r;
  if (L < 1 || n_samples < L) {
    log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)",
            n_samples);
    return r;
  }
  if (n_samples % L != 0) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
            "before calling)",
            n_samples, L);
    return r;
  }
  const int64_t n_frames = n_samples / L;
  const int32_t t = encoder_frames(n_samples, L);
  r.t_enc = t;
  r.audio = mark_tensor_for_dump(named(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in"));
  ggml_set_input(r.audio);
  ggml_tensor* x = ggml_reshape_2d(ctx, r.audio, L, n_frames);
  x = ggml_norm(ctx, x, hp.cmvn_eps);
  r.cmvn = mark_tensor_for_dump(named(x, "enc.embedder.cmvn.out"));
  // asinh(x · e^log_k) = log(z + sqrt(z² + 1))
  ggml_tensor* z = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
  x = ggml_log(ctx, ggml_add(ctx, z, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, z), 1.0f, 1.0f))));
  r.comp = mark_tensor_for_dump(named(x, "enc.embedder.comp.out"));
  x = ggml_silu(ctx, mul_mat_f32acc(ctx, w.linear_w, x));  // [e, N]
  r.linear = mark_tensor_for_dump(named(x, "enc.embedder.linear.out"));
  x = ggml_silu(ctx, causal_conv(ctx, x, w.conv1));
  r.conv1 = mark_tensor_for_dump(named(x, "enc.embedder.conv1.out"));
  x = causal_conv(ctx, x, w.conv2);  // [e, T_enc]
  r.conv2 = mark_tensor_for_dump(named(x, "enc.embedder.conv2.out"));

  const int64_t hd = hp.enc.head_dim, h = hp.enc.n_heads;
  const int32_t padded = moonshine::padded_width(hp.enc.head_dim, hp.pad_head_dim_to_multiple_of);
  const moonshine::HeadDims dims{hp.enc.head_dim, padded, 0};  // no rotary positions in this encoder
  auto head_view = [&](ggml_tensor* y) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, y, hd, h, t), 0, 2, 1, 3));  // [hd, T, h]
  };
  for (int l = 0; l < hp.enc.n_layers; ++l) {
    const MoonshineStreamingEncBlock& b = w.enc[static_cast<size_t>(l)];
    ggml_tensor* m = ggml_format_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t, t), "enc.swa_mask.%d", l);
    ggml_set_input(m);
    r.masks.push_back(m);
    ggml_tensor* mask = ggml_cast(ctx, m, GGML_TYPE_F16);
    ggml_tensor* n = layer_norm(ctx, x, b.attn.norm, nullptr);
    ggml_tensor* q = head_view(mul_mat_f32acc(ctx, b.attn.q, n));
    ggml_tensor* k = head_view(mul_mat_f32acc(ctx, b.attn.k, n));
    ggml_tensor* v = head_view(mul_mat_f32acc(ctx, b.attn.v, n));
    ggml_tensor* o = moonshine::attend(ctx, q, k, v, mask, dims, flash);  // [a, T, 1]
    x = ggml_add(ctx, x, mul_mat_f32acc(ctx, b.attn.out, ggml_reshape_2d(ctx, o, o->ne[0], o->ne[1])));
    x = moonshine::add_encoder_ffn(ctx, x, b);
    r.blocks.push_back(x);
    if (dump_block_index(l, hp.enc.n_layers)) mark_tensor_for_dump(ggml_format_name(x, "enc.block.%d.out", l));
  }
  r.out = mark_tensor_for_dump(named(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final"));
  r.graph = seq2seq::output_graph(ctx, r.out, 8192, "moonshine_streaming encoder");
  return r;
}

AdapterBuild build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int t) {
  AdapterBuild r;
  if (!graph_args_ok(ctx, "moonshine_streaming adapter", "T_enc", t)) return r;
  r.enc_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc.d_model, t), "adapter.encoder_in");
  r.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "adapter.pos_ids");
  ggml_set_input(r.enc_in);
  ggml_set_input(r.pos_ids);
  r.pos_emb = mark_tensor_for_dump(named(ggml_get_rows(ctx, w.pos_emb, r.pos_ids), "adapter.pos_emb"));
  ggml_tensor* y = ggml_add(ctx, r.enc_in, r.pos_emb);
  if (hp.adapter_has_proj) {
    y = mul_mat_f32acc(ctx, w.adapter_proj, y);
  } else if (hp.enc.d_model != hp.dec.d_model) {
    log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
            hp.enc.d_model, hp.dec.d_model);
    return r;
  }
  r.out = mark_tensor_for_dump(named(y, "adapter.out"));
  ggml_set_output(r.out);
  r.graph = seq2seq::new_graph(ctx, 4096, "moonshine_streaming adapter");
  if (r.graph == nullptr) return r;
  ggml_build_forward_expand(r.graph, r.pos_emb);
  ggml_build_forward_expand(r.graph, r.out);
  return r;
}

CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                       const MoonshineStreamingHParams& hp, int n) {
  CrossKVProjectionBuild r;
  if (!graph_args_ok(ctx, "moonshine_streaming cross_kv_proj", "n_frames", n)) return r;
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 4096, "moonshine_streaming cross_kv_proj");
  if (gf == nullptr) return r;
  r.in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec.d_model, n), "dec.encoder_in_adapted.proj");
  ggml_set_input(r.in);
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    const auto& b = w.dec.dec[static_cast<size_t>(l)];
    ggml_tensor* k = ggml_format_name(mul_mat_f32acc(ctx, b.cross.k, r.in), "xkv.proj.k.%d", l);
    ggml_tensor* v = ggml_format_name(mul_mat_f32acc(ctx, b.cross.v, r.in), "xkv.proj.v.%d", l);
    for (ggml_tensor* o : {k, v}) {
      ggml_set_output(o);
      ggml_build_forward_expand(gf, o);
    }
    r.k.push_back(k);
    r.v.push_back(v);
  }
  r.graph = gf;
  return r;
}

CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               const MoonshineStreamingKvCache& cache, int t_enc) {
  CrossKVCommitBuild r;
  if (ctx == nullptr || t_enc <= 0 || cache.k_cross == nullptr || cache.v_cross == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
            static_cast<void*>(ctx), t_enc,
            cache.k_cross == nullptr || cache.v_cross == nullptr ? "null" : "ok");
    return r;
  }
  ggml_cgraph* gf = seq2seq::new_graph(ctx, 4096, "moonshine_streaming cross_kv_commit");
  if (gf == nullptr) return r;
  const int64_t d = hp.dec.d_model;
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    ggml_tensor* k = ggml_format_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc), "xkv.commit.k_in.%d", l);
    ggml_tensor* v = ggml_format_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc), "xkv.commit.v_in.%d", l);
    for (auto [src, dst] : {std::pair{k, cache.k_cross}, std::pair{v, cache.v_cross}}) {
      ggml_set_input(src);
      seq2seq::copy_rows(ctx, gf, dst, d, t_enc, l, 0, src, t_enc);
    }
    r.k_in.push_back(k);
    r.v_in.push_back(v);
  }
  r.graph = gf;
  return r;
}

}  // namespace transcribe::moonshine_streaming
