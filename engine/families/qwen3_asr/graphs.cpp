#include "engine/families/qwen3_asr/graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::qwen3_asr {

using audio_lm::input;
using conformer::layer_norm;
using conformer::linear;
using conformer::named;
using debug::mark_tensor_for_dump;

namespace {

int32_t halve_up(int32_t x) { return (x + 1) / 2; }

ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, const weights::Affine& conv) {
  x = conformer::conv_2d_f32(ctx, conv.w, x, 2, 2, 1, 1, 1, 1);
  x = ggml_add(ctx, x, ggml_reshape_4d(ctx, conv.b, 1, 1, conv.b->ne[0], 1));
  return ggml_gelu_erf(ctx, x);
}

}  // namespace

EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hp) {
  EncoderTiming t;
  t.n_mel_frames = n_mel_frames;
  t.chunk_frames = 2 * hp.enc_n_window;
  if (n_mel_frames <= 0 || hp.enc_n_window <= 0) return t;
  const int32_t C = t.chunk_frames;
  t.n_chunks = (n_mel_frames + C - 1) / C;
  t.last_chunk_frames = n_mel_frames - (t.n_chunks - 1) * C;
  t.per_chunk_aftercnn = halve_up(halve_up(hp.enc_n_window));
  t.last_chunk_aftercnn = halve_up(halve_up(halve_up(t.last_chunk_frames)));
  t.padded_tokens = t.n_chunks * t.per_chunk_aftercnn;
  t.t_enc = t.last_chunk_aftercnn + (t.n_chunks - 1) * t.per_chunk_aftercnn;
  return t;
}

void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const EncoderTiming& t,
                     std::vector<float>& out) {
  const size_t C = static_cast<size_t>(std::max(t.chunk_frames, 0));
  const size_t K = static_cast<size_t>(std::max(t.n_chunks, 0));
  const size_t M = static_cast<size_t>(std::max(n_mels, 0));
  out.assign(K * C * M, 0.0f);
  if (t.n_chunks < 1 || n_mels < 1 || mel == nullptr) return;
  for (size_t i = 0; i < K; ++i) {
    const size_t len = i + 1 == K ? static_cast<size_t>(t.last_chunk_frames) : C;
    const size_t start = i * C;
    // Never read past the matrix, whatever timing the caller passes.
    const size_t avail = start < static_cast<size_t>(n_frames) ? static_cast<size_t>(n_frames) - start : 0;
    const size_t n = std::min(len, avail);
    for (size_t j = 0; j < M; ++j) {
      std::copy_n(mel + j * static_cast<size_t>(n_frames) + start, n, out.data() + (i * M + j) * C);
    }
  }
}

std::vector<float> build_sinusoid_pe(int32_t d, int32_t np, double max_timescale) {
  std::vector<float> pe(static_cast<size_t>(std::max(d, 0)) * static_cast<size_t>(std::max(np, 0)), 0.0f);
  if (d <= 0 || d % 2 != 0 || np <= 0) return pe;
  const int32_t half = d / 2;
  // A single pair has no spread of timescales: its one frequency is 1.
  const double inc = half > 1 ? std::log(max_timescale) / (half - 1) : 0.0;
  for (int32_t p = 0; p < np; ++p) {
    float* row = pe.data() + static_cast<size_t>(p) * static_cast<size_t>(d);
    for (int32_t i = 0; i < half; ++i) {
      const double a = p * std::exp(-inc * i);
      row[i] = static_cast<float>(std::sin(a));
      row[half + i] = static_cast<float>(std::cos(a));
    }
  }
  return pe;
}

std::vector<float> build_cu_seqlens_mask(const EncoderTiming& t, const QwenAsrHParams&) {
  const size_t n = static_cast<size_t>(std::max(t.t_enc, 0));
  return std::vector<float>(n * n, 0.0f);
}

namespace {

// One pre-norm encoder layer over x [d, T].
ggml_tensor* build_enc_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncBlock& b,
                             int32_t d_model, int32_t n_heads, bool use_flash) {
  const int64_t T = x->ne[1];
  const int64_t hd = d_model / n_heads;
  ggml_tensor* h = layer_norm(ctx, x, b.norm_attn);
  auto heads = [&](const weights::Affine& proj) {
    ggml_tensor* y = ggml_reshape_3d(ctx, linear(ctx, h, proj), hd, n_heads, T);
    return ggml_permute(ctx, y, 0, 2, 1, 3);  // [hd, T, heads]
  };
  ggml_tensor* q = heads(b.q);
  ggml_tensor* k = heads(b.k);
  ggml_tensor* v = heads(b.v);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* a = nullptr;
  if (use_flash) {
    a = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, heads, T]
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, heads]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, hd, heads]
    a = ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3);   // [hd, heads, T]
  }
  a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), d_model, T);
  x = ggml_add(ctx, x, linear(ctx, a, b.out));
  h = layer_norm(ctx, x, b.norm_ffn);
  h = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, h, b.fc1)), b.fc2);
  return ggml_add(ctx, x, h);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const EncoderTiming& timing, bool use_flash) {
  const int32_t K = timing.n_chunks;
  if (ctx == nullptr || K < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx), K);
    return {};
  }
  const int64_t C = timing.chunk_frames, P = timing.per_chunk_aftercnn, T = timing.t_enc;
  const int64_t d = hp.enc_d_model, m = hp.enc_num_mel_bins;
  EncoderGraph r;
  r.timing = timing;
  r.mel_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, m, 1, K), "enc.mel_in");
  r.pos_emb_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, P), "enc.pos_emb.in");
  r.attn_mask_in =
      input(ggml_new_tensor_2d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, T, T), "enc.attn_mask.in");
  ggml_tensor* x = r.mel_in;
  for (const weights::Affine& c : w.conv) x = conv_gelu(ctx, x, c);  // [P, m3, c, K]
  if (x->ne[0] != P) {
    log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
            static_cast<long long>(x->ne[0]), static_cast<long long>(P));
    return {};
  }
  // Each token's feature vector lists, channel by channel, its m3 frequency values.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [m3, c, P, K]
  x = ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], P, K);
  x = ggml_mul_mat(ctx, w.conv_out_w, x);  // [d, P, K]
  r.subsample_out = mark_tensor_for_dump(named(x, "enc.subsample.out"));
  // The position table restarts in every chunk.
  x = ggml_cont(ctx, ggml_add(ctx, x, r.pos_emb_in));
  x = ggml_reshape_2d(ctx, x, d, P * K);
  if (T < P * K) x = ggml_view_2d(ctx, x, d, T, x->nb[1], 0);
  r.pos_add_out = mark_tensor_for_dump(named(x, "enc.pos_add.out"));
  const int n_layers = static_cast<int>(w.enc.size());
  char buf[64];
  for (int l = 0; l < n_layers; ++l) {
    x = build_enc_block(ctx, x, r.attn_mask_in, w.enc[static_cast<size_t>(l)], hp.enc_d_model, hp.enc_n_heads,
                        use_flash);
    if (l == 0) r.block0_out = mark_tensor_for_dump(named(x, "enc.block.0.out"));
    if (l == n_layers - 1) {
      std::snprintf(buf, sizeof buf, "enc.block.%d.out", l);
      r.block_last_out = mark_tensor_for_dump(l == 0 ? x : named(x, buf));
    }
  }
  x = layer_norm(ctx, x, w.ln_post);
  r.ln_post_out = mark_tensor_for_dump(named(x, "enc.ln_post.out"));
  x = ggml_gelu_erf(ctx, linear(ctx, x, w.proj1));
  r.out = mark_tensor_for_dump(named(linear(ctx, x, w.proj2), "enc.proj.out"));
  r.graph = audio_lm::output_graph(ctx, r.out, 8192, "qwen3_asr encoder",
                                   {r.subsample_out, r.pos_add_out, r.block0_out, r.block_last_out, r.ln_post_out});
  if (r.graph == nullptr) return {};
  return r;
}

}  // namespace transcribe::qwen3_asr
