#include "engine/families/voxtral_realtime/model.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "engine/core/family_load.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/families/voxtral_realtime/batch.h"
#include "engine/families/voxtral_realtime/stream.h"
#include "gguf.h"

namespace transcribe::voxtral_realtime {

using audio_lm::fail;

transcribe_status oom_ctx() {
  return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                   "voxtral_realtime: compute context allocation failed — out of memory.");
}

transcribe_status place_graph(Session& s, ggml_cgraph* gf, const char* who) {
  if (gf == nullptr || ensure_sched(s) == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!audio_lm::alloc_graph(s.sched, gf)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s graph allocation failed — out of memory.", who);
  }
  return TRANSCRIBE_OK;
}

namespace {

// The variant a file that names none is taken for.
constexpr const char* kDefaultVariant = "voxtral-mini-4b-realtime-2602";

std::string key(const char* tail) { return std::string("stt.voxtral_realtime.") + tail; }

transcribe_status validate(const HParams& h) {
  if (auto s = audio_lm::check_positive(kFamily, "encoder",
                                       {h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_head_dim, h.enc_ffn_dim,
                                        h.num_mel_bins, h.enc_sliding_window})) {
    return s;
  }
  if (h.enc_n_heads != h.enc_n_kv_heads) return fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  if (auto s = audio_lm::check_stacked_input(kFamily, h)) return s;
  if (auto s = audio_lm::check_lm_shape(kFamily, h.lm)) return s;
  if (!h.tie_word_embeddings) return fail("voxtral_realtime: decoder expects tied lm_head");
  using audio_lm::check_one_of;
  if (auto s = check_one_of(kFamily, "decoder hidden_act", h.dec_hidden_act, {"silu", "swish"})) return s;
  if (auto s = check_one_of(kFamily, "encoder hidden_act", h.enc_hidden_act, {"silu", "swish"})) return s;
  if (auto s = check_one_of(kFamily, "projector hidden_act", h.proj_hidden_act, {"gelu"})) return s;
  if (h.time_embed_dim != h.lm.hidden) {
    return fail("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", h.time_embed_dim, h.lm.hidden);
  }
  if (auto s = check_one_of(kFamily, "frontend type", h.fe_type, {"mel"})) return s;
  // The padding and token arithmetic divide by these, and a negative delay would
  // shrink the padding buffer below the clip.
  if (h.downsample_factor < 1 || h.proj_audio_length_per_tok < 1 || h.fe_hop_length < 1) {
    return fail(
        "voxtral_realtime: downsample_factor (%d), audio_length_per_tok (%d) and hop_length (%d) must be positive",
        h.downsample_factor, h.proj_audio_length_per_tok, h.fe_hop_length);
  }
  if (h.default_num_delay_tokens < 0 || h.default_num_delay_tokens > kMaxDelay) {
    return fail("voxtral_realtime: default_num_delay_tokens (%d) outside 0 … %d", h.default_num_delay_tokens, kMaxDelay);
  }
  // Both are looked up as rows of the token embedding: the pad in every prompt, the
  // filler in every draft.
  if (h.lm.vocab <= kDraftFiller) {
    return fail("voxtral_realtime: vocab_size (%d) must exceed the draft filler id %d", h.lm.vocab, kDraftFiller);
  }
  if (h.streaming_pad_token_id >= h.lm.vocab) {
    return fail("voxtral_realtime: streaming_pad_token_id (%d) must be below vocab_size (%d)", h.streaming_pad_token_id,
                h.lm.vocab);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_keys(const gguf_context* ctx, KvReader& r, HParams& h) {
  audio_lm::read_stacked_encoder_keys(r, key(""), h);
  r.u32(key("encoder.n_kv_heads"), h.enc_n_kv_heads);
  r.u32(key("encoder.max_position_embeddings"), h.enc_max_position);
  r.u32(key("encoder.sliding_window"), h.enc_sliding_window);
  r.f32(key("encoder.rope_theta"), h.enc_rope_theta);
  r.f32(key("encoder.rms_norm_eps"), h.enc_rms_norm_eps);
  r.str(key("encoder.hidden_act"), h.enc_hidden_act);
  r.u32(key("projector.audio_length_per_tok"), h.proj_audio_length_per_tok);
  audio_lm::read_lm_shape(r, {key("decoder.")}, h.lm);
  r.str(key("decoder.hidden_act"), h.dec_hidden_act);
  r.u32(key("decoder.sliding_window"), h.dec_sliding_window);
  r.flag(key("decoder.tie_word_embeddings"), h.tie_word_embeddings);
  r.u32(key("time.default_num_delay_tokens"), h.default_num_delay_tokens);
  r.f32(key("time.embed_theta"), h.time_embed_theta);
  r.u32(key("time.embed_dim"), h.time_embed_dim);
  r.u32(key("time.ada_hidden"), h.ada_hidden);
  if (!r.ok()) return r.status();
  {
    uint32_t v = 0;
    const int got = read_uint32_kv(ctx, key("streaming_pad_token_id").c_str(), v);
    if (got == kv_wrong_type) return fail("voxtral_realtime: streaming_pad_token_id wrong type");
    if (got == kv_read) h.streaming_pad_token_id = static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX));
  }
  audio_lm::read_mel_keys(r, h, "slaney");
  r.f32("stt.frontend.global_log_mel_max", h.global_log_mel_max);
  if (!r.ok()) return r.status();
  return validate(h);
}

}  // namespace

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
  return load_common::read_hparams(ctx, kFamily, hp, &read_keys);
}

transcribe_status build_weights(ggml_context* ctx, const HParams& hp, Weights& out) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t D = hp.enc_d_model, mels = hp.num_mel_bins, F = hp.enc_ffn_dim;
  const int64_t eq = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  const int64_t H = hp.lm.hidden, A = hp.ada_hidden;
  weights::Finder f(ctx, kFamily);
  Weights w;
  audio_lm::find_gelu_stem(f, mels, D, w.conv0, w.conv1);
  w.enc_final_norm = f.f32("enc.final_norm.weight", {D});
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncBlock{});
  for (int l = 0; l < hp.enc_n_layers && f.ok(); ++l) {
    EncBlock& b = w.enc_blocks[static_cast<size_t>(l)];
    const auto& mt = weights::matrix_types();
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    f.vec(b.norm_attn, p + "norm_attn.weight", D);
    f.linear(b.q, p + "attn.q", D, eq);
    f.get(b.k.w, p + "attn.k.weight", mt, {D, eq});
    f.linear(b.v, p + "attn.v", D, eq);
    f.linear(b.out, p + "attn.out", eq, D);
    f.vec(b.norm_ffn, p + "norm_ffn.weight", D);
    f.get(b.ffn_gate, p + "ffn.gate.weight", mt, {D, F});
    f.get(b.ffn_up, p + "ffn.up.weight", mt, {D, F});
    f.linear(b.ffn_down, p + "ffn.down", F, D);
    if (f.ok() && b.ffn_gate->type != b.ffn_up->type) {
      return fail("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", l);
    }
  }
  w.proj_linear_1 = f.matrix("proj.linear_1.weight", {int64_t{hp.proj_input_dim}, H});
  w.proj_linear_2 = f.matrix("proj.linear_2.weight", {H, H});
  audio_lm::find_decoder(f, ctx, hp.lm, {.layers = {.mismatch_stack = "dec "}}, kFamily, w.decoder);
  for (int l = 0; l < hp.lm.n_layers && f.ok(); ++l) {
    DecBlock& b = w.decoder.layers[static_cast<size_t>(l)];
    const auto& mt = weights::matrix_types();
    f.layer(b.ada_linear_1, "dec.blocks.%d.ada.linear_1.weight", l, mt, {H, A});
    f.layer(b.ada_linear_2, "dec.blocks.%d.ada.linear_2.weight", l, mt, {A, H});
  }
  w.time_inv_freq = f.f32("dec.time_embed.inv_freq", {int64_t{hp.time_embed_dim} / 2});
  if (!f.ok()) return TRANSCRIBE_ERR_GGUF;
  out = std::move(w);
  return TRANSCRIBE_OK;
}

bool accepts_ext_kind(const transcribe_model*, transcribe_ext_slot slot, uint32_t kind) {
  uint32_t vrst = 0;
  std::memcpy(&vrst, "VRST", 4);
  return slot == TRANSCRIBE_EXT_SLOT_STREAM && kind == vrst;
}

std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t delay) {
  const size_t half = inv_freq.size();
  std::vector<float> e(2 * half);
  for (size_t j = 0; j < half; ++j) {
    const double angle = static_cast<double>(delay) * static_cast<double>(inv_freq[j]);
    e[j] = static_cast<float>(std::cos(angle));
    e[j + half] = static_cast<float>(std::sin(angle));
  }
  return e;
}

// ---- model and session ----

transcribe_status compute_ada_scales(Session& s, const Model& m, int32_t delay) {
  if (s.ada_scale_all != nullptr && s.ada_delay == delay) return TRANSCRIBE_OK;
  const HParams& hp = m.hparams;
  const Weights& w = m.weights;
  const int64_t H = hp.lm.hidden, L = hp.lm.n_layers;
  std::vector<float> inv_freq(static_cast<size_t>(ggml_nelements(w.time_inv_freq)));
  ggml_backend_tensor_get(w.time_inv_freq, inv_freq.data(), 0, inv_freq.size() * sizeof(float));
  std::vector<float> t = time_embedding(inv_freq, delay);
  t.resize(static_cast<size_t>(H), 0.0f);  // an odd embed size leaves its last entry zero

  s.ada_scale_all = nullptr;
  s.ada_delay = -1;
  if (!s.ada.start(1, "voxtral_realtime: ada-scale")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_tensor* scale_all = ggml_new_tensor_2d(s.ada.ctx, GGML_TYPE_F32, H, L);
  ggml_set_name(scale_all, "ada.scale_all");
  if (!s.ada.place(m.plan.primary, "voxtral_realtime: ada-scale")) return TRANSCRIBE_ERR_GGUF;

  if (reset_ctx(s, 16) != TRANSCRIBE_OK)
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
  ggml_context* ctx = s.compute_ctx;
  ggml_tensor* e = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
  ggml_set_input(e);
  ggml_tensor* all = nullptr;
  for (const DecBlock& b : w.decoder.layers) {
    ggml_tensor* si = ggml_mul_mat(ctx, b.ada_linear_2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, b.ada_linear_1, e)));
    all = all == nullptr ? si : ggml_concat(ctx, all, si, 1);
  }
  ggml_set_output(all);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, all);
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) return fail("voxtral_realtime: scheduler creation failed");
  if (!audio_lm::alloc_graph(sched, gf))
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
  ggml_backend_tensor_set(e, t.data(), 0, t.size() * sizeof(float));
  configure_sched_n_threads(sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(sched, gf) != GGML_STATUS_SUCCESS) {
    return fail("voxtral_realtime: ada-scale compute failed");
  }
  std::vector<float> scales(static_cast<size_t>(H * L)), norm(static_cast<size_t>(H));
  ggml_backend_tensor_get(all, scales.data(), 0, scales.size() * sizeof(float));
  for (int64_t l = 0; l < L; ++l) {
    ggml_backend_tensor_get(w.decoder.layers[static_cast<size_t>(l)].ffn_norm_w, norm.data(), 0,
                            norm.size() * sizeof(float));
    for (int64_t j = 0; j < H; ++j) {
      float& v = scales[static_cast<size_t>(l * H + j)];
      v = (1.0f + v) * norm[static_cast<size_t>(j)];
    }
  }
  ggml_backend_tensor_set(scale_all, scales.data(), 0, scales.size() * sizeof(float));
  s.ada_scale_all = scale_all;
  s.ada_delay = delay;
  ++s.ada_computations;
  return TRANSCRIBE_OK;
}

namespace {

transcribe_status load_into(Model& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  if (auto s = audio_lm::begin_load(m, loader, arch, kDefaultVariant,
                                    {.streaming = true, .family_flag = 1, .features = 0x08})) {
    return s;
  }
  HParams& hp = m.hparams;
  if (auto s = read_hparams(loader.gguf, hp)) return s;
  m.caps.max_audio_ms = 0;
  if (auto s = audio_lm::check_vocab(m, hp.lm.vocab, kFamily, hp.tokenizer_vocab, hp.bos_id, hp.eos_id)) return s;
  m.bos = hp.bos_id;
  m.eos = hp.eos_id;
  m.pad = hp.streaming_pad_token_id;
  m.left_pad = kLeftPadTokens;
  if (m.bos < 0 || m.eos < 0) return fail("voxtral_realtime: tokenizer missing bos/eos id");
  if (m.pad < 0) return fail("voxtral_realtime: invalid streaming_pad token id");
  if (auto s = audio_lm::load_mel_frontend(loader, hp, kFamily, m.frontend,
                                           [&](MelConfig& c) { c.global_log_mel_max = hp.global_log_mel_max; })) {
    return s;
  }

  return audio_lm::finish_load(
      m, loader, params, kFamily, t0, [&](ggml_context* ctx) { return build_weights(ctx, hp, m.weights); },
      m.weights.decoder.layers, hp.lm);
}

constexpr causal_lm::SessionSetup kSession{.family = kFamily,
                                           .enc_flash = true,
                                           .dec_flash = true,
                                           .initial_cache = kInitialCache,
                                           .report_cache_shape = false};
using Entry = audio_lm::Entries<Model, Session, &load_into, kSession, arch>;

}  // namespace

const Arch arch{kFamily,          &Entry::load,     &Entry::init_context, &run,
                &run_batch,       &stream_validate, &stream_begin,        &stream_feed,
                &stream_finalize, &stream_reset,    &accepts_ext_kind,    nullptr};

}  // namespace transcribe::voxtral_realtime
