#include "engine/families/granite/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/granite/shaw_attn.h"
#include "ggml-backend.h"

namespace transcribe::granite {

using audio_lm::input;
using audio_lm::tap;
using conformer::layer_norm;
using conformer::linear;
using conformer::mul_mat_f32acc;

BlockGeometry block_geometry(int32_t t, int32_t block) {
  if (t < 1 || block < 1) return {};
  const int32_t n = (t + block - 1) / block;
  return {n, t - block * (n - 1)};
}

transcribe_status compute_mel_encoder_input(const MelFrontend& frontend, const float* samples, int32_t n,
                                            int32_t n_threads, std::vector<float>& out, int32_t& t_out,
                                            const char* family) {
  if (samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t n_mels = 0, frames = 0;
  if (auto s = frontend.compute(samples, static_cast<uint64_t>(n), mel, n_mels, frames, n_threads)) return s;
  if (frames % 2 != 0) --frames;
  if (frames < 2 || n_mels < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t stride = static_cast<int64_t>(mel.size()) / n_mels;
  if (stride < frames)
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: mel buffer stride (%d) < expected frames (%d)", family,
                     static_cast<int>(stride), frames);
  const int32_t t = frames / 2;
  const size_t M = static_cast<size_t>(n_mels);
  out.assign(2 * M * static_cast<size_t>(t), 0.0f);
  for (int32_t r = 0; r < t; ++r) {
    float* row = out.data() + 2 * M * static_cast<size_t>(r);
    for (size_t m = 0; m < M; ++m) {
      const float* band = mel.data() + m * static_cast<size_t>(stride);
      row[m] = band[2 * r];
      row[M + m] = band[2 * r + 1];
    }
  }
  t_out = t;
  return TRANSCRIBE_OK;
}

std::vector<int32_t> precompute_attention_dists(int32_t block, int32_t max_pos) {
  if (block < 1) return {};
  std::vector<int32_t> d(static_cast<size_t>(block) * static_cast<size_t>(block), 0);
  for (int32_t i = 0; i < block; ++i) {
    for (int32_t j = 0; j < block; ++j) d[static_cast<size_t>(i) * block + j] = i - j + max_pos;
  }
  return d;
}

std::vector<float> precompute_last_block_mask(int32_t block, int32_t last_len) {
  if (block < 1) return {};
  std::vector<float> m(static_cast<size_t>(block) * static_cast<size_t>(block), 0.0f);
  if (last_len > 0 && last_len < block) {
    for (int32_t i = 0; i < block; ++i) {
      std::fill(m.begin() + int64_t{i} * block + last_len, m.begin() + int64_t{i + 1} * block,
                -std::numeric_limits<float>::infinity());
    }
  }
  return m;
}

std::vector<float> full_block_mask(int32_t block, const BlockGeometry& g) {
  const size_t per = static_cast<size_t>(block) * static_cast<size_t>(block);
  std::vector<float> m(per * static_cast<size_t>(std::max(g.n_blocks, 0)), 0.0f);
  if (g.n_blocks > 0 && g.last_len > 0 && g.last_len < block) {
    const std::vector<float> last = precompute_last_block_mask(block, g.last_len);
    std::copy(last.begin(), last.end(), m.begin() + static_cast<ptrdiff_t>(per * (g.n_blocks - 1)));
  }
  return m;
}

void fill_block_inputs(ggml_tensor* dists, ggml_tensor* mask, ggml_tensor* zero_pad, int32_t block, int32_t max_pos,
                       const BlockGeometry& g) {
  const std::vector<int32_t> d = precompute_attention_dists(block, max_pos);
  ggml_backend_tensor_set(dists, d.data(), 0, d.size() * sizeof(int32_t));
  const std::vector<float> m = full_block_mask(block, g);
  ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
  if (zero_pad != nullptr) {
    const std::vector<float> z(static_cast<size_t>(ggml_nelements(zero_pad)), 0.0f);
    ggml_backend_tensor_set(zero_pad, z.data(), 0, z.size() * sizeof(float));
  }
}

void set_encoder_inputs(const EncoderStem& e, const EncoderHParams& hp, const float* mel) {
  ggml_backend_tensor_set(e.mel_in, mel, 0, ggml_nbytes(e.mel_in));
  fill_block_inputs(e.attention_dists, e.last_block_mask, e.zero_pad, hp.enc_context_size, hp.enc_max_pos_emb,
                    {e.n_blocks, e.last_block_len});
}

namespace {

// Layer norm, point-wise GLU, depth-wise convolution, folded batch norm, SiLU, point-wise.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteEncBlock& b, int32_t kernel) {
  const int64_t H = x->ne[0], T = x->ne[1], C2 = b.pw1.w->ne[2], C = C2 / 2;
  ggml_tensor* h = layer_norm(ctx, x, b.norm_conv);
  h = linear(ctx, h, ggml_reshape_2d(ctx, b.pw1.w, H, C2), b.pw1.b);  // [2C, T]
  ggml_tensor* a = ggml_cont(ctx, ggml_view_2d(ctx, h, C, T, h->nb[1], 0));
  ggml_tensor* g = ggml_cont(ctx, ggml_view_2d(ctx, h, C, T, h->nb[1], static_cast<size_t>(C) * ggml_element_size(h)));
  h = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));                                   // [C, T]
  h = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, h)), T, C, 1);  // [T, C, 1]
  h = conformer::conv_1d_dw_f32(ctx, b.dw_w, h, 1, (kernel - 1) / 2, 1);
  h = ggml_silu(ctx, conformer::fused_batch_norm(ctx, h, b.bn_scale, b.bn_shift));
  h = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, h, T, C)));  // [C, T]
  return ggml_add(ctx, x, linear(ctx, h, ggml_reshape_2d(ctx, b.pw2.w, C, H), b.pw2.b));
}

}  // namespace

ggml_tensor* build_encoder_layer(ggml_context* ctx, ggml_tensor* x, const GraniteEncBlock& b,
                                 const EncLayerInputs& in, ggml_tensor** stages) {
  auto stage = [&](int i, ggml_tensor* t) {
    if (stages != nullptr) stages[i] = t;
    return t;
  };
  x = stage(0, conformer::macaron_ff_residual(ctx, x, b.norm_ff1, b.ff1_up, b.ff1_down));
  ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, x, in.zero_pad, in.attention_dists, in.block_mask, b.attn,
                                                      in.n_heads, in.head_dim, in.block, in.n_blocks, in.t, 1e-5f);
  if (a == nullptr) return nullptr;
  x = stage(1, ggml_add(ctx, x, a));
  x = stage(2, conv_module(ctx, x, b, in.conv_kernel));
  x = stage(3, conformer::macaron_ff_residual(ctx, x, b.norm_ff2, b.ff2_up, b.ff2_down));
  return layer_norm(ctx, x, b.norm_post);
}

ggml_tensor* build_encoder_stem(ggml_context* ctx, const EncoderWeights& w, const EncoderHParams& hp, int32_t t,
                                EncoderStem& r, EncLayerInputs& in) {
  const int32_t L = hp.enc_context_size;
  const BlockGeometry g = block_geometry(t, L);
  if (ctx == nullptr || g.n_blocks < 1) return nullptr;
  r.n_blocks = g.n_blocks;
  r.last_block_len = g.last_len;
  const int64_t H = hp.enc_hidden, t_pad = int64_t{g.n_blocks} * L;
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, t), "enc.mel_in");
  r.attention_dists = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, int64_t{L} * L), "enc.attention_dists");
  r.last_block_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, L, L, g.n_blocks), "enc.last_block_mask");
  if (t < t_pad) r.zero_pad = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, t_pad - t), "enc.zero_pad");
  ggml_tensor* x = linear(ctx, r.mel_in, w.input_linear);
  r.input_linear_out = tap(x, "enc.input_linear.out");
  in = {r.zero_pad, r.attention_dists,      r.last_block_mask, hp.enc_n_heads, hp.enc_head_dim, L, g.n_blocks,
        t,          hp.enc_conv_kernel_size};
  return x;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t t,
                                 bool /*flash*/) {
  EncoderGraph r;
  EncLayerInputs in;
  ggml_tensor* x = build_encoder_stem(ctx, w, hp, t, r, in);
  if (x == nullptr) return r;
  const int n = hp.enc_n_layers;
  std::vector<ggml_tensor*> kept;
  char name[64];
  for (int l = 0; l < n; ++l) {
    x = build_encoder_layer(ctx, x, w.enc_blocks[static_cast<size_t>(l)], in);
    if (x == nullptr) return EncoderGraph{};
    // Entries count finished layers from 1; load refuses repeats.
    if (std::find(hp.enc_cat_hidden_layers.begin(), hp.enc_cat_hidden_layers.end(), l + 1) !=
        hp.enc_cat_hidden_layers.end()) {
      kept.push_back(x);
    }
    if (l + 1 == n / 2) {
      ggml_tensor* probs = ggml_soft_max(ctx, linear(ctx, x, w.ctc_proj));
      x = ggml_add(ctx, x, linear(ctx, probs, w.ctc_bypass));
    }
    const bool first = l == 0, mid = l == n / 2, last = l == n - 1;
    if (first || mid || last) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", l);
      ggml_tensor* tp = tap(x, name);
      if (first) r.block0_out = tp;
      if (mid) r.block_mid_out = tp;
      if (last) r.block_last_out = tp;
    }
  }
  ggml_tensor* out = x;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out = ggml_concat(ctx, *it, out, 0);
  r.out = tap(out, "enc.out");
  r.graph = audio_lm::output_graph(ctx, r.out, 16384, "granite encoder",
                                   {r.input_linear_out, r.block0_out, r.block_mid_out, r.block_last_out});
  return r;
}

}  // namespace transcribe::granite
