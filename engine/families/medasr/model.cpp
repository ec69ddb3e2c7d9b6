#include "engine/families/medasr/model.h"

#include <cmath>
#include <memory>
#include <utility>

#include "engine/core/conformer.h"
#include "engine/core/family_load.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/registry.h"
#include "gguf.h"

namespace transcribe::medasr {

namespace {

using load_common::fail;

constexpr const char* k_default_variant = "medasr";

using weights::conv_types;
using weights::f32_types;
using weights::matrix_types;

using weights::Finder;

transcribe_status read_keys(const gguf_context* /*ctx*/, KvReader& r, MedAsrHParams& h) {
  r.u32("stt.medasr.encoder.n_layers", h.n_layers);
  r.u32("stt.medasr.encoder.hidden", h.hidden);
  r.u32("stt.medasr.encoder.n_heads", h.n_heads);
  r.u32("stt.medasr.encoder.n_kv_heads", h.n_kv_heads);
  r.u32("stt.medasr.encoder.head_dim", h.head_dim);
  r.u32("stt.medasr.encoder.intermediate", h.intermediate);
  r.str("stt.medasr.encoder.hidden_act", h.hidden_act);
  r.u32("stt.medasr.encoder.conv_kernel", h.conv_kernel);
  r.f32("stt.medasr.encoder.conv_residual_w0", h.conv_residual_w0);
  r.f32("stt.medasr.encoder.conv_residual_w1", h.conv_residual_w1);
  r.f32("stt.medasr.encoder.ff_residual_w0", h.ff_residual_w0);
  r.f32("stt.medasr.encoder.ff_residual_w1", h.ff_residual_w1);
  r.f32("stt.medasr.encoder.layer_norm_eps", h.layer_norm_eps);
  r.u32("stt.medasr.encoder.max_pos_emb", h.max_pos_emb);
  r.f32("stt.medasr.encoder.batch_norm_momentum", h.batch_norm_momentum);
  r.f32("stt.medasr.encoder.rope_theta", h.rope_theta);
  r.str("stt.medasr.encoder.rope_type", h.rope_type);
  r.u32("stt.medasr.encoder.num_mel_bins", h.num_mel_bins);
  r.u32("stt.medasr.encoder.sub_kernel", h.sub_kernel);
  r.u32("stt.medasr.encoder.sub_stride", h.sub_stride);
  r.u32("stt.medasr.encoder.sub_channels", h.sub_channels);
  r.u32("stt.medasr.encoder.sub_n_layers", h.sub_n_layers);
  if (!r.ok()) return r.status();
  if (h.n_heads < 1 || h.hidden % h.n_heads != 0) {
    return fail("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", h.hidden, h.n_heads);
  }
  if (h.sub_n_layers != 2 || h.sub_stride != 2) {
    return fail("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                h.sub_n_layers, h.sub_stride);
  }
  if (h.rope_type != "default") return fail("medasr: unsupported rope_type=%s (expected default)", h.rope_type.c_str());
  r.u32("stt.medasr.ctc.vocab_size", h.ctc_vocab_size);
  r.u32("stt.medasr.ctc.blank_id", h.ctc_blank_id);
  load_common::read_frontend_shape(r, h);
  r.str("stt.frontend.pad_mode", h.fe_pad_mode);
  r.str("stt.frontend.mel_norm", h.mel_norm);
  r.f32("stt.frontend.log_clamp_min", h.log_clamp_min);
  r.f32("stt.frontend.mel_lower_hz", h.mel_lower_hz);
  r.f32("stt.frontend.mel_upper_hz", h.mel_upper_hz);
  if (!r.ok()) return r.status();
  // The first projection reads the frontend's rows; other widths could not be multiplied.
  if (h.num_mel_bins != h.fe_num_mels) {
    return fail("medasr: encoder num_mel_bins (%d) must equal frontend num_mels (%d)", h.num_mel_bins, h.fe_num_mels);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_medasr_hparams(const gguf_context* ctx, MedAsrHParams& hp) {
  return load_common::read_hparams(ctx, k_family, hp, &read_keys);
}

int64_t medasr_ms_per_encoder_frame(const MedAsrHParams& hp) {
  if (hp.fe_hop_length <= 0 || hp.fe_sample_rate <= 0) return 0;
  int64_t f = 4;
  if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
    f = 1;
    for (int i = 0; i < hp.sub_n_layers; ++i) f *= hp.sub_stride;
  }
  return int64_t{hp.fe_hop_length} * f * 1000 / hp.fe_sample_rate;
}

int64_t medasr_max_audio_ms(const MedAsrHParams& hp) {
  const int64_t per = medasr_ms_per_encoder_frame(hp);
  if (per < 1 || hp.max_pos_emb < 1) return 0;
  return per * hp.max_pos_emb;
}

int32_t medasr_conv_frames(const MedAsrHParams& hp, int32_t t) {
  if (t < hp.sub_kernel || t < 1) return 0;
  return (t - hp.sub_kernel) / std::max(hp.sub_stride, 1) + 1;
}

int32_t medasr_encoder_frames(const MedAsrHParams& hp, int32_t t) {
  return medasr_conv_frames(hp, medasr_conv_frames(hp, t));
}

transcribe_status build_medasr_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t h = hp.hidden, ff = hp.intermediate, k = hp.sub_kernel;
  Finder f(ctx, k_family);
  f.get(w.mel_filterbank, "frontend.mel_filterbank", f32_types(), {hp.fe_num_mels, hp.fe_n_fft / 2 + 1});
  f.vec(w.window, "frontend.window", hp.fe_win_length);
  f.linear(w.dense0, "enc.subsampling.dense_0", hp.num_mel_bins, h);
  f.get(w.conv0.w, "enc.subsampling.conv_0.weight", conv_types(), {k, h, h});
  f.vec(w.conv0.b, "enc.subsampling.conv_0.bias", h);
  f.get(w.conv1.w, "enc.subsampling.conv_1.weight", conv_types(), {k, h, hp.sub_channels});
  f.vec(w.conv1.b, "enc.subsampling.conv_1.bias", hp.sub_channels);
  f.linear(w.dense1, "enc.subsampling.dense_1", hp.sub_channels, h);
  w.blocks.assign(static_cast<size_t>(std::max(hp.n_layers, 0)), {});
  for (int l = 0; l < hp.n_layers && f.ok(); ++l) {
    MedAsrBlock& b = w.blocks[static_cast<size_t>(l)];
    conformer::BlockView& v = b.view;
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    f.vec(v.ff1_norm.w, p + "norm_ff1.weight", h);
    f.get(v.ff1_up.w, p + "ff1_up.weight", matrix_types(), {h, ff});
    f.get(v.ff1_down.w, p + "ff1_down.weight", matrix_types(), {ff, h});
    f.vec(v.attn_norm.w, p + "norm_attn.weight", h);
    f.get(v.q.w, p + "attn_q.weight", matrix_types(), {h, h});
    f.get(v.k.w, p + "attn_k.weight", matrix_types(), {h, h});
    f.get(v.v.w, p + "attn_v.weight", matrix_types(), {h, h});
    f.get(v.out.w, p + "attn_o.weight", matrix_types(), {h, h});
    f.vec(v.conv_norm.w, p + "norm_conv.weight", h);
    f.get(v.conv_pw1.w, p + "conv_pointwise1.weight", conv_types(), {1, h, 2 * h});
    f.get(v.conv_dw.w, p + "conv_depthwise.weight", conv_types(), {hp.conv_kernel, 1, h});
    f.get(v.conv_pw2.w, p + "conv_pointwise2.weight", conv_types(), {1, h, h});
    f.vec(b.bn_w, p + "conv_bn.weight", h);
    f.vec(b.bn_b, p + "conv_bn.bias", h);
    f.vec(b.bn_mean, p + "conv_bn.running_mean", h);
    f.vec(b.bn_var, p + "conv_bn.running_var", h);
    f.vec(v.ff2_norm.w, p + "norm_ff2.weight", h);
    f.get(v.ff2_up.w, p + "ff2_up.weight", matrix_types(), {h, ff});
    f.get(v.ff2_down.w, p + "ff2_down.weight", matrix_types(), {ff, h});
    f.vec(v.out_norm.w, p + "norm_post.weight", h);
  }
  f.vec(w.out_norm, "enc.out_norm.weight", h);
  f.get(w.ctc.w, "ctc.proj.weight", conv_types(), {1, h, hp.ctc_vocab_size});
  f.vec(w.ctc.b, "ctc.proj.bias", hp.ctc_vocab_size);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status fuse_batch_norm(const MedAsrHParams& hp, MedAsrWeights& w) {
  if (hp.n_layers <= 0 || hp.hidden <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::vector<MedAsrBlock>& blocks = w.blocks;
  if (blocks.size() != static_cast<size_t>(hp.n_layers)) {
    return fail("medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", blocks.size(), hp.n_layers);
  }
  const size_t n = static_cast<size_t>(hp.hidden);
  w.bn_scale.assign(blocks.size(), std::vector<float>(n, 0.0f));
  w.bn_shift.assign(blocks.size(), std::vector<float>(n, 0.0f));
  for (size_t l = 0; l < blocks.size(); ++l) {
    const MedAsrBlock& b = blocks[l];
    if (b.bn_w == nullptr || b.bn_b == nullptr || b.bn_mean == nullptr || b.bn_var == nullptr) {
      return fail("medasr fuse_batch_norm: missing raw BN tensor at layer %d", static_cast<int>(l));
    }
    conformer::fold_batch_norm_host(b.bn_w, b.bn_b, b.bn_mean, b.bn_var, n, w.bn_scale[l], w.bn_shift[l]);
  }
  return TRANSCRIBE_OK;
}

void apply_family_invariants(MedAsrModel& m) {
  m.caps.native_sample_rate = 16000;
  m.caps.supports_language_detect = 0;
  m.caps.supports_translate = 0;
  m.caps.supports_streaming = 0;
  m.caps.max_timestamp_kind = 4;
  m.features |= 0x08;
}

MedAsrSession::~MedAsrSession() = default;

transcribe_status load_into(MedAsrModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  apply_family_invariants(m);
  if (auto s = load_common::begin_load(m, m.vocab, loader, arch, k_default_variant)) return s;
  if (auto s = read_medasr_hparams(loader.gguf, m.hp)) return s;
  const MedAsrHParams& h = m.hp;
  m.caps.max_audio_ms = medasr_max_audio_ms(h);

  if (auto s = load_common::load_weights(loader, params, k_family, m,
                                         [&](ggml_context* ctx) { return build_medasr_weights(ctx, h, m.w); }))
    return s;
  if (auto s = fuse_batch_norm(h, m.w)) return s;

  // The file's sizes; the window, band, padding and log floor are medasr's own.
  MelConfig c = load_common::mel_config(h);
  c.pre_emphasis = 0.0f;
  c.f_min = h.mel_lower_hz;
  c.f_max = h.mel_upper_hz;
  c.pad_mode = "none";
  c.window = "hann_symmetric";
  c.normalize = "none";
  c.log_clamp_min = h.log_clamp_min;
  if (auto s = conformer::read_tensor_f32(m.w.window, c.window_samples, k_family)) return s;
  // The file stores bins × mels (mels fastest); the frontend wants mels × bins.
  std::vector<float> fb;
  if (auto s = conformer::read_tensor_f32(m.w.mel_filterbank, fb, k_family)) return s;
  const size_t mels = static_cast<size_t>(h.fe_num_mels), bins = static_cast<size_t>(h.fe_n_fft / 2 + 1);
  c.mel_filterbank.resize(mels * bins);
  for (size_t mm = 0; mm < mels; ++mm) {
    for (size_t k = 0; k < bins; ++k) c.mel_filterbank[mm * bins + k] = fb[k * mels + mm];
  }
  m.frontend.emplace(c);
  m.load_time_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::medasr
