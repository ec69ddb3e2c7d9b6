#include "engine/families/gigaam/model.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "engine/core/conformer_keys.h"
#include "engine/core/family_entries.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/registry.h"
#include "gguf.h"

namespace transcribe::gigaam {

namespace {

using load_common::fail;

constexpr const char* kFamily = "gigaam";
constexpr const char* k_default_variant = "gigaam-v3-e2e-rnnt";

// What the graph, the frontend and the decoders need of the sizes, beyond what the
// file format itself demands. Each would otherwise compute garbage or index out of range.
transcribe_status check_shapes(const GigaamHParams& h) {
  if (h.fe_n_fft < 1 || h.fe_hop_length < 1 || h.fe_win_length < 1 || h.fe_win_length > h.fe_n_fft) {
    return fail("gigaam: unusable frontend sizes (n_fft=%d, win_length=%d, hop_length=%d)", h.fe_n_fft,
                h.fe_win_length, h.fe_hop_length);
  }
  if (h.feat_in != h.fe_num_mels) {
    return fail("gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", h.feat_in, h.fe_num_mels);
  }
  if (h.conv_kernel % 2 == 0 || h.subs_kernel_size % 2 == 0) {
    return fail("gigaam: conv_kernel (%d) and subs_kernel_size (%d) must be odd", h.conv_kernel, h.subs_kernel_size);
  }
  if (h.head_dim() % 2 != 0) {
    return fail("gigaam: head_dim (%d) must be even for rotary embeddings", h.head_dim());
  }
  if (h.head_kind == kHeadRnnt) {
    if (h.pred_n_layers != 1) {
      return fail("gigaam: predictor.n_layers=%d unsupported (expected 1)", h.pred_n_layers);
    }
    if (h.joint_n_classes < 1) {
      return fail("gigaam: joint.num_classes (%d) must be at least 1", h.joint_n_classes);
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_keys(const gguf_context* ctx, KvReader& r, GigaamHParams& h) {
  std::string kind;
  if (auto s = read_required_string_kv(ctx, "stt.gigaam.head_kind", kFamily, kind)) return s;
  if (kind == "rnnt") {
    h.head_kind = kHeadRnnt;
  } else if (kind == "ctc") {
    h.head_kind = kHeadCtc;
  } else {
    return fail("gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
  }
  conformer::read_encoder_keys(r, "stt.gigaam.encoder.", h, false);
  h.subsampling_channels = h.enc_d_model;
  r.u32("stt.gigaam.encoder.subs_kernel_size", h.subs_kernel_size);
  r.u32("stt.gigaam.encoder.feat_in", h.feat_in);
  r.str("stt.gigaam.encoder.self_attention_model", h.self_attention_model);
  r.str("stt.gigaam.encoder.conv_norm_type", h.conv_norm_type);
  if (!r.ok()) return r.status();
  if (h.enc_n_heads < 1 || h.enc_d_model % h.enc_n_heads != 0) {
    return fail("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", h.enc_d_model, h.enc_n_heads);
  }
  if (h.self_attention_model != "rotary") {
    return fail("gigaam: unsupported self_attention_model=%s (expected rotary)", h.self_attention_model.c_str());
  }
  if (h.conv_norm_type != "layer_norm") {
    return fail("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", h.conv_norm_type.c_str());
  }
  if (h.head_kind == kHeadCtc) {
    r.u32("stt.gigaam.head.feat_in", h.ctc_feat_in);
    r.u32("stt.gigaam.head.num_classes", h.ctc_n_classes);
    if (!r.ok()) return r.status();
    if (h.ctc_feat_in != h.enc_d_model) {
      return fail("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", h.ctc_feat_in, h.enc_d_model);
    }
  } else {
    r.u32("stt.gigaam.predictor.hidden", h.pred_hidden);
    r.u32("stt.gigaam.predictor.n_layers", h.pred_n_layers);
    r.u32("stt.gigaam.predictor.vocab", h.pred_vocab);
    r.u32("stt.gigaam.joint.hidden", h.joint_hidden);
    r.u32("stt.gigaam.joint.num_classes", h.joint_n_classes);
    r.str("stt.gigaam.joint.activation", h.joint_activation);
    if (!r.ok()) return r.status();
    if (h.pred_vocab != h.joint_n_classes) {
      return fail("gigaam: pred_vocab (%d) != joint_n_classes (%d)", h.pred_vocab, h.joint_n_classes);
    }
  }
  load_common::read_frontend_keys(r, h, true);
  r.flag("stt.frontend.center", h.center, false);
  r.str("stt.frontend.mel_norm", h.mel_norm);
  r.f32("stt.frontend.log_clamp_min", h.log_clamp_min);
  r.f32("stt.frontend.log_clamp_max", h.log_clamp_max);
  if (!r.ok()) return r.status();
  return check_shapes(h);
}

}  // namespace

transcribe_status read_gigaam_hparams(const gguf_context* ctx, GigaamHParams& hp) {
  return load_common::read_hparams(ctx, kFamily, hp, &read_keys);
}

// ---- weights ----

transcribe_status build_gigaam_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  weights::Finder find(ctx, kFamily);
  const auto& F = weights::f32_types();
  const auto& C = weights::conv_types();
  const int64_t d = hp.enc_d_model, f = hp.enc_d_ff, k = hp.conv_kernel, s = hp.subs_kernel_size, m = hp.feat_in;
  find.get(w.mel_filterbank, "frontend.mel_filterbank", F, {hp.fe_n_fft / 2 + 1, hp.fe_num_mels});
  find.get(w.window, "frontend.window", F, {hp.fe_win_length});
  find.get(w.pre_conv0.w, "enc.pre_encode.conv.0.weight", C, {s, m, d});
  find.get(w.pre_conv0.b, "enc.pre_encode.conv.0.bias", F, {d});
  find.get(w.pre_conv2.w, "enc.pre_encode.conv.2.weight", C, {s, d, d});
  find.get(w.pre_conv2.b, "enc.pre_encode.conv.2.bias", F, {d});
  // No position weights: the attention is rotary; the convolution module has a layer norm.
  conformer::BlockLookup lookup;
  lookup.batch_norm = false;
  lookup.conv_norm = "ln";
  lookup.rel_pos = false;
  w.blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int l = 0; l < hp.enc_n_layers && find.ok(); ++l) {
    conformer::find_block_weights(find, l, d, f, hp.enc_n_heads, k, w.blocks[static_cast<size_t>(l)], lookup);
  }
  if (hp.head_kind == kHeadCtc) {
    find.get(w.ctc.w, "head.ctc.weight", C, {1, d, hp.ctc_n_classes});
    find.get(w.ctc.b, "head.ctc.bias", F, {hp.ctc_n_classes});
  } else {
    conformer::find_transducer(find, d, hp.pred_hidden, hp.pred_vocab, hp.pred_n_layers, hp.joint_hidden,
                               hp.joint_n_classes, w.transducer);
  }
  return find.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

void readback_f32(const ggml_tensor* t, std::vector<float>& out) {
  out.clear();
  if (t != nullptr && conformer::read_tensor_f32(t, out, "gigaam decoder") != TRANSCRIBE_OK) out.clear();
}

transcribe_status build_host_decoder_weights(const GigaamWeights& w, const GigaamHParams& hp,
                                             HostDecoderWeights& out) {
  if (hp.head_kind == kHeadCtc) {
    readback_f32(w.ctc.w, out.ctc_w);
    readback_f32(w.ctc.b, out.ctc_b);
    return TRANSCRIBE_OK;
  }
  readback_f32(w.transducer.embed, out.embed);
  const size_t n = w.transducer.layers.size();
  out.lstm_wx.assign(n, {});
  out.lstm_wh.assign(n, {});
  out.lstm_bias.assign(n, {});
  for (size_t l = 0; l < n; ++l) {
    readback_f32(w.transducer.layers[l].wx, out.lstm_wx[l]);
    readback_f32(w.transducer.layers[l].wh, out.lstm_wh[l]);
    readback_f32(w.transducer.layers[l].bias, out.lstm_bias[l]);
  }
  readback_f32(w.transducer.joint_enc.w, out.joint_enc_w);
  readback_f32(w.transducer.joint_enc.b, out.joint_enc_b);
  readback_f32(w.transducer.joint_pred.w, out.joint_pred_w);
  readback_f32(w.transducer.joint_pred.b, out.joint_pred_b);
  readback_f32(w.transducer.joint_out.w, out.joint_out_w);
  readback_f32(w.transducer.joint_out.b, out.joint_out_b);
  return TRANSCRIBE_OK;
}

// ---- model and session ----

GigaamSession::~GigaamSession() = default;

const GigaamModel* model_of(const transcribe_session* session) { return model_as<GigaamModel>(session, arch); }

bool replace_compute_ctx(GigaamSession& s) {
  return renew_graph_ctx(s.compute_ctx, size_t{4} << 20);
}

ggml_backend_sched_t ensure_sched(GigaamSession& s) {
  return session_sched(s, model_of(&s), 8192);
}

namespace {

void apply_family_invariants(GigaamModel& m) {
  m.caps.native_sample_rate = 16000;
  m.caps.supports_translate = 0;
  m.caps.max_timestamp_kind = 4;
  m.features |= 8;
  m.set_languages({});
}

transcribe_status load_into(GigaamModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  apply_family_invariants(m);
  if (auto s = load_common::begin_load(m, m.vocab, loader, arch, k_default_variant)) return s;
  if (auto s = read_gigaam_hparams(loader.gguf, m.hp)) return s;
  m.caps.max_audio_ms = kMaxAudioMs;

  // The weights are looked up before any backend exists, so a wrong file fails without
  // touching a device.
  if (auto s = load_common::load_weights(loader, params, kFamily, m,
                                         [&](ggml_context* ctx) { return build_gigaam_weights(ctx, m.hp, m.w); }))
    return s;
  build_host_decoder_weights(m.w, m.hp, m.host);
  m.frontend.init(m.hp, m.w);
  m.load_time_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

using Entries = FamilyEntries<GigaamModel, GigaamSession, &load_into, arch>;

}  // namespace

const Arch arch = Entries::offline_record(kFamily, &run, &run_batch);

}  // namespace transcribe::gigaam
