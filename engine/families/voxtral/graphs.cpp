#include "engine/families/voxtral/graphs.h"

#include <cmath>
#include <cstdio>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::voxtral {

using audio_lm::input;
using conformer::layer_norm;
using conformer::linear;
using conformer::named;
using debug::mark_tensor_for_dump;

namespace {

// Full self-attention of x [d, T] over n_heads heads, no mask.
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const VoxtralEncBlock& b, const VoxtralHParams& hp,
                            bool flash) {
  const int64_t d = hp.enc_d_model, nh = hp.enc_n_heads, hd = d / nh, T = x->ne[1];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* q = ggml_reshape_3d(ctx, linear(ctx, x, b.q), hd, nh, T);
  ggml_tensor* k = ggml_reshape_3d(ctx, linear(ctx, x, b.k), hd, nh, T);
  ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, x, b.v), hd, nh, T);
  q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, T, nh]
  k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
  ggml_tensor* o = audio_lm::encoder_attention(ctx, q, k, v, nullptr, scale, flash);  // [hd, nh, T]
  o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), d, T);
  return linear(ctx, o, b.out);
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool flash) {
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
    return {};
  }
  const int32_t t_enc = n_mel_frames / 2;
  if (t_enc != hp.max_source_positions) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
            t_enc, hp.max_source_positions, 2 * hp.max_source_positions);
    return {};
  }
  const int64_t d = hp.enc_d_model;
  EncoderBuild r;
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames), "enc.mel.in");
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, r.mel_in));  // [n, mels]
  x = audio_lm::gelu_stem(ctx, x, w.conv0, 1, 1);
  x = audio_lm::gelu_stem(ctx, x, w.conv1, 2, 1);           // [T, d]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));               // [d, T]
  x = ggml_add(ctx, x, w.pos_emb);
  char name[64];
  for (size_t l = 0; l < w.enc.size(); ++l) {
    const VoxtralEncBlock& b = w.enc[l];
    x = ggml_add(ctx, x, self_attention(ctx, layer_norm(ctx, x, b.norm_attn), b, hp, flash));
    ggml_tensor* h = linear(ctx, layer_norm(ctx, x, b.norm_ffn), b.fc1);
    x = ggml_add(ctx, x, linear(ctx, ggml_gelu_erf(ctx, h), b.fc2));
    std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
    r.layers.push_back(mark_tensor_for_dump(named(x, name)));
  }
  r.enc_out = mark_tensor_for_dump(named(layer_norm(ctx, x, w.ln_post), "enc.out"));
  // Each run of `downsample` consecutive frames becomes one vector, earliest frame first.
  ggml_tensor* stacked = ggml_reshape_2d(ctx, ggml_cont(ctx, r.enc_out), hp.proj_input_dim,
                                         hp.max_source_positions / hp.downsample_factor);
  ggml_tensor* p = ggml_mul_mat(ctx, w.proj2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, w.proj1, stacked)));
  r.out = r.proj_out = mark_tensor_for_dump(named(p, "proj.out"));
  r.graph = audio_lm::output_graph(ctx, r.out, 8192, "voxtral encoder", {r.enc_out});
  if (r.graph == nullptr) return {};
  audio_lm::expand_all(r.graph, r.layers);
  (void)d;
  return r;
}

}  // namespace transcribe::voxtral
