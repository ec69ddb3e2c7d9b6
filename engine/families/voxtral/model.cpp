#include "engine/families/voxtral/model.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/core/family_load.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/audio_lm_entries.h"
#include "gguf.h"

namespace transcribe::voxtral {

using audio_lm::fail;

namespace {

std::string key(const char* tail) { return std::string("stt.voxtral.") + tail; }

transcribe_status validate(const VoxtralHParams& h) {
  if (auto s = audio_lm::check_positive(kFamily, "encoder",
                                       {h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim, h.num_mel_bins,
                                        h.max_source_positions})) {
    return s;
  }
  if (auto s = audio_lm::check_divisible(kFamily, "encoder d_model", h.enc_d_model, "n_heads", h.enc_n_heads)) return s;
  if (h.enc_head_dim != h.enc_d_model / h.enc_n_heads) {
    return fail("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", h.enc_head_dim, h.enc_d_model / h.enc_n_heads);
  }
  if (auto s = audio_lm::check_positive(kFamily, "projector", {h.downsample_factor, h.proj_input_dim})) return s;
  if (auto s = audio_lm::check_stacked_input(kFamily, h)) return s;
  if (h.max_source_positions % h.downsample_factor != 0) {
    return fail("voxtral: max_source_positions (%d) not divisible by downsample (%d)", h.max_source_positions,
                h.downsample_factor);
  }
  if (auto s = audio_lm::check_lm_shape(kFamily, h.lm)) return s;
  using audio_lm::check_one_of;
  if (auto s = check_one_of(kFamily, "decoder hidden_act", h.dec_hidden_act, {"silu", "swish"}, "silu/swish")) return s;
  if (auto s = check_one_of(kFamily, "encoder activation", h.enc_activation, {"gelu"}, "gelu")) return s;
  if (auto s = check_one_of(kFamily, "projector hidden_act", h.proj_hidden_act, {"gelu"}, "gelu")) return s;
  if (auto s = check_one_of(kFamily, "frontend type", h.fe_type, {"mel"})) return s;
  // The window geometry and the segment end divide by these.
  if (h.fe_sample_rate < 1 || h.fe_hop_length < 1) {
    return fail("voxtral: frontend sample_rate (%d) and hop_length (%d) must be positive", h.fe_sample_rate,
                h.fe_hop_length);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_keys(const gguf_context* ctx, KvReader& r, VoxtralHParams& h) {
  audio_lm::read_stacked_encoder_keys(r, key(""), h);
  r.u32(key("encoder.max_source_positions"), h.max_source_positions);
  r.str(key("encoder.activation"), h.enc_activation);
  audio_lm::read_lm_shape(r, {key("decoder.")}, h.lm);
  r.str(key("decoder.hidden_act"), h.dec_hidden_act);
  r.flag(key("decoder.tie_word_embeddings"), h.tie_word_embeddings, false);
  r.u32(key("audio_token_id"), h.audio_token_id);
  audio_lm::read_mel_keys(r, h, "slaney");
  if (!r.ok()) return r.status();
  if (auto s = audio_lm::read_mel_window_keys(ctx, kFamily, h)) return s;
  return validate(h);
}

}  // namespace

int64_t voxtral_max_audio_ms(const VoxtralHParams& hp) {
  if (hp.max_source_positions <= 0 || hp.downsample_factor <= 0 || hp.max_source_positions < hp.downsample_factor ||
      hp.nb_max_frames <= 0 || hp.fe_hop_length <= 0 || hp.fe_sample_rate <= 0 ||
      hp.lm.max_positions <= kGenerationReserve + 16) {
    return 0;
  }
  const uint64_t window_ms =
      uint64_t(hp.nb_max_frames) * uint64_t(hp.fe_hop_length) * 1000u / uint64_t(hp.fe_sample_rate);
  const uint64_t per_window = uint64_t(hp.max_source_positions) / uint64_t(hp.downsample_factor);
  return static_cast<int64_t>(window_ms * uint64_t(hp.lm.max_positions - (kGenerationReserve + 16)) / per_window);
}

Windows window_geometry(const VoxtralHParams& hp, int64_t n) {
  Windows w;
  const int64_t seconds = hp.chunk_length > 0 ? hp.chunk_length : 30;
  w.samples = hp.n_samples > 0 ? hp.n_samples : seconds * hp.fe_sample_rate;
  w.frames = hp.nb_max_frames > 0 ? hp.nb_max_frames
                                  : static_cast<int32_t>(w.samples / std::max<int32_t>(hp.fe_hop_length, 1));
  w.tokens = hp.max_source_positions > 0 && hp.downsample_factor > 0
                 ? hp.max_source_positions / hp.downsample_factor
                 : 0;
  w.count = w.samples > 0 ? static_cast<int32_t>(std::max<int64_t>(1, (n + w.samples - 1) / w.samples)) : 1;
  return w;
}

// ---- weights ----

namespace {

using weights::Finder;

// Every tensor the hyper-parameters call for: 1 for a null context, 4 after one error.
transcribe_status build_voxtral_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& out) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t d = hp.enc_d_model, m = hp.num_mel_bins, P = hp.max_source_positions, F = hp.enc_ffn_dim;
  const int64_t I = hp.proj_input_dim, H = hp.lm.hidden;
  Finder f(ctx, kFamily);
  VoxtralWeights w;
  audio_lm::find_gelu_stem(f, m, d, w.conv0, w.conv1);
  w.pos_emb = f.f32("enc.pos_emb.weight", {d, P});
  f.norm(w.ln_post, "enc.ln_post", d);
  for (int l = 0; l < hp.enc_n_layers && f.ok(); ++l) {
    VoxtralEncBlock b;
    audio_lm::find_enc_layer(f, "enc.blocks." + std::to_string(l) + ".", d, F, b, false);
    w.enc.push_back(b);
  }
  w.proj1 = f.matrix("proj.linear_1.weight", {I, H});
  w.proj2 = f.matrix("proj.linear_2.weight", {H, H});
  audio_lm::find_decoder(f, ctx, hp.lm, {.layers = {.mismatch_types = true}}, kFamily, w.decoder, true);
  if (!f.ok()) return TRANSCRIBE_ERR_GGUF;
  out = std::move(w);
  return TRANSCRIBE_OK;
}

}  // namespace

audio_lm::LmView lm_view(const VoxtralWeights& w, const VoxtralHParams& hp) {
  audio_lm::LmView v = audio_lm::make_view(kFamily, hp.lm, w.decoder);
  v.audio_word = "T_enc";
  return v;
}

// ---- model and session ----

namespace {

// The prompt's control ids: 4 after logging the first one the tokenizer lacks.
transcribe_status resolve_specials(const Tokenizer& tok, const VoxtralHParams&, PromptSpecials& sp) {
  for (auto [piece, slot] : {std::pair{"[INST]", &sp.inst}, std::pair{"[BEGIN_AUDIO]", &sp.begin_audio},
                             std::pair{"[/INST]", &sp.inst_end}, std::pair{"[TRANZODEZO]", &sp.transcribe}}) {
    *slot = tok.find(piece);
    if (*slot < 0) return fail("voxtral: control token \"%s\" not in tokenizer", piece);
  }
  sp.bos = tok.bos_id();
  sp.eos = tok.eos_id();
  if (sp.bos < 0 || sp.eos < 0) return fail("voxtral: tokenizer missing bos/eos id");
  return TRANSCRIBE_OK;
}

transcribe_status load_into(VoxtralModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  if (auto s = audio_lm::begin_load(m, loader, arch, "voxtral-mini-3b-2507",
                                    {.translate = true, .features = 0x01 | 0x08})) {
    return s;
  }
  VoxtralHParams& hp = m.hparams;
  if (auto s = load_common::read_hparams(loader.gguf, kFamily, hp, &read_keys)) return s;
  m.caps.max_audio_ms = voxtral_max_audio_ms(hp);
  if (auto s = audio_lm::check_vocab(m, hp.lm.vocab, kFamily, hp.tok_vocab, hp.bos_id, hp.eos_id)) return s;
  // The placeholders are looked up as rows of the token embedding before being replaced.
  if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.lm.vocab) {
    return fail("voxtral: audio_token_id (%d) must be below vocab_size (%d)", hp.audio_token_id, hp.lm.vocab);
  }
  if (auto s = resolve_specials(m.vocab, hp, m.specials)) return s;
  if (auto s = audio_lm::load_mel_frontend(loader, hp, kFamily, m.frontend)) return s;

  return audio_lm::finish_load(
      m, loader, params, kFamily, t0, [&](ggml_context* ctx) { return build_voxtral_weights(ctx, hp, m.weights); },
      m.weights.decoder.layers, hp.lm);
}

constexpr causal_lm::SessionSetup kSession{
    .family = kFamily, .enc_flash = true, .dec_flash = true, .initial_cache = kInitialCache};
}  // namespace

const Arch arch =
    audio_lm::utterance_entries<VoxtralModel, VoxtralSession, &load_into, kSession, arch>(&run, &run_batch);

}  // namespace transcribe::voxtral
