#include "engine/families/qwen3_asr/model.h"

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

namespace transcribe::qwen3_asr {

using audio_lm::fail;

namespace {

constexpr const char* k_default_variant = "qwen3-asr";

std::string key(const char* tail) { return std::string("stt.qwen3_asr.") + tail; }

transcribe_status validate(const QwenAsrHParams& h) {
  if (auto s = audio_lm::check_positive(kFamily, "encoder",
                                       {h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim, h.enc_num_mel_bins,
                                        h.enc_downsample_hidden, h.enc_output_dim})) {
    return s;
  }
  if (auto s = audio_lm::check_divisible(kFamily, "encoder d_model", h.enc_d_model, "n_heads", h.enc_n_heads)) return s;
  if (auto s = audio_lm::check_lm_shape(kFamily, h.lm)) return s;
  using audio_lm::check_one_of;
  if (auto s = check_one_of(kFamily, "decoder hidden_act", h.dec_hidden_act, {"silu", "swish"}, "silu/swish")) return s;
  if (auto s = check_one_of(kFamily, "encoder activation", h.enc_activation, {"gelu"}, "gelu")) return s;
  if (auto s = check_one_of(kFamily, "frontend type", h.fe_type, {"mel"})) return s;
  if (!h.tie_word_embeddings) {
    return fail(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  }
  // With one position id per token the interleaved multi-axis rotary embedding is the
  // plain rotary embedding over the whole head, which is what the decoder graph uses.
  const int32_t sum = h.mrope_t + h.mrope_h + h.mrope_w;
  if (sum != h.lm.head_dim / 2) {
    return fail(
        "qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid", sum,
        h.lm.head_dim / 2);
  }
  if (!h.rope_mrope_interleaved) {
    return fail(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
        "MRoPE layout");
  }
  if (h.enc_output_dim != h.lm.hidden) {
    return fail("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                h.enc_output_dim, h.lm.hidden);
  }
  // The encoder's tiles are sized by num_mel_bins and filled from the frontend's rows.
  if (h.fe_num_mels != h.enc_num_mel_bins) {
    return fail("qwen3_asr: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", h.fe_num_mels,
                h.enc_num_mel_bins);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_keys(const gguf_context* ctx, KvReader& r, QwenAsrHParams& h) {
  r.u32(key("encoder.n_layers"), h.enc_n_layers);
  r.u32(key("encoder.d_model"), h.enc_d_model);
  r.u32(key("encoder.n_heads"), h.enc_n_heads);
  r.u32(key("encoder.ffn_dim"), h.enc_ffn_dim);
  r.u32(key("encoder.num_mel_bins"), h.enc_num_mel_bins);
  r.u32(key("encoder.downsample_hidden"), h.enc_downsample_hidden);
  r.u32(key("encoder.output_dim"), h.enc_output_dim);
  r.u32(key("encoder.max_source_positions"), h.enc_max_source_positions);
  r.u32(key("encoder.n_window"), h.enc_n_window);
  r.u32(key("encoder.n_window_infer"), h.enc_n_window_infer);
  r.u32(key("encoder.conv_chunksize"), h.enc_conv_chunksize);
  r.str(key("encoder.activation"), h.enc_activation);
  audio_lm::read_lm_shape(r, {key("decoder.")}, h.lm);
  r.str(key("decoder.hidden_act"), h.dec_hidden_act);
  r.u32(key("decoder.rope_mrope_section_t"), h.mrope_t);
  r.u32(key("decoder.rope_mrope_section_h"), h.mrope_h);
  r.u32(key("decoder.rope_mrope_section_w"), h.mrope_w);
  r.flag(key("decoder.rope_mrope_interleaved"), h.rope_mrope_interleaved);
  r.flag(key("decoder.tie_word_embeddings"), h.tie_word_embeddings);
  r.u32(key("audio_token_id"), h.audio_token_id);
  r.u32(key("audio_start_token_id"), h.audio_start_token_id);
  r.u32(key("audio_end_token_id"), h.audio_end_token_id);
  audio_lm::read_mel_keys(r, h, "slaney");
  if (!r.ok()) return r.status();
  if (auto s = audio_lm::read_mel_window_keys(ctx, kFamily, h)) return s;
  return validate(h);
}

}  // namespace

int64_t qwen3_asr_max_audio_ms(const QwenAsrHParams& hp) {
  if (hp.lm.max_positions < 305 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1) return 0;
  // One audio token covers 8 mel frames; 304 positions go to the prompt and the answer.
  const uint64_t ms = static_cast<uint64_t>(hp.fe_hop_length) * static_cast<uint64_t>(hp.lm.max_positions - 304) *
                      8000u / static_cast<uint64_t>(hp.fe_sample_rate);
  return static_cast<int64_t>(ms);
}

// ---- weights ----

namespace {

using weights::Finder;

// Every tensor the hyper-parameters call for: 1 for a null context, 4 after one error.
transcribe_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Finder f(ctx, kFamily);
  const int64_t c = hp.enc_downsample_hidden, d = hp.enc_d_model, m = hp.enc_num_mel_bins, o = hp.enc_output_dim;
  const int64_t m3 = (((m + 1) / 2 + 1) / 2 + 1) / 2;
  for (int i = 0; i < 3; ++i) {
    w.conv[i].w = f.conv(weights::LayerName("enc.conv.", i, "weight"), {3, 3, i == 0 ? 1 : c, c});
    w.conv[i].b = f.f32(weights::LayerName("enc.conv.", i, "bias"), {c});
  }
  w.conv_out_w = f.matrix("enc.conv_out.weight", {c * m3, d});
  w.enc.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), {});
  for (int l = 0; l < hp.enc_n_layers && f.ok(); ++l) {
    audio_lm::find_enc_layer(f, "enc.blocks." + std::to_string(l) + ".", d, hp.enc_ffn_dim,
                             w.enc[static_cast<size_t>(l)]);
  }
  f.norm(w.ln_post, "enc.ln_post", d);
  f.linear(w.proj1, "enc.proj1", d, d);
  f.linear(w.proj2, "enc.proj2", d, o);
  audio_lm::find_decoder(f, ctx, hp.lm, {.layers = {.qk_norm = true, .mismatch_types = true}, .any_embd_type = true},
                         kFamily, w.decoder);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

}  // namespace

audio_lm::LmView lm_view(const QwenAsrWeights& w, const QwenAsrHParams& hp) {
  audio_lm::LmView v = audio_lm::make_view(kFamily, hp.lm, w.decoder);
  v.tap_mid_layer = false;
  v.audio_word = "T_enc";
  return v;
}

// ---- model and session ----

namespace {

transcribe_status load_into(QwenAsrModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  if (auto s = audio_lm::begin_load(m, loader, arch, k_default_variant, {})) return s;
  read_string_kv(loader.gguf, "tokenizer.chat_template", m.chat_template);
  if (auto s = audio_lm::find_chat_tokens(m.vocab, kFamily, m.chat)) return s;
  QwenAsrHParams& hp = m.hparams;
  if (auto s = load_common::read_hparams(loader.gguf, kFamily, hp, &read_keys)) return s;
  m.caps.max_audio_ms = qwen3_asr_max_audio_ms(hp);
  if (auto s = audio_lm::check_vocab(m, hp.lm.vocab, kFamily, hp.tok_vocab, hp.bos_id, hp.eos_id)) return s;
  // The prompt looks these ids up as rows of the token embedding.
  for (auto [name, id] : {std::pair{"audio_token_id", hp.audio_token_id},
                          std::pair{"audio_start_token_id", hp.audio_start_token_id},
                          std::pair{"audio_end_token_id", hp.audio_end_token_id}}) {
    if (id < 0 || id >= hp.lm.vocab) {
      return fail("qwen3_asr: %s (%d) must lie in 0..%d", name, id, hp.lm.vocab - 1);
    }
  }
  if (auto s = audio_lm::load_mel_frontend(loader, hp, kFamily, m.frontend)) return s;

  return audio_lm::finish_load(m, loader, params, kFamily, t0, &build_qwen3_asr_weights);
}

constexpr causal_lm::SessionSetup kSession{
    .family = kFamily, .enc_flash = false, .dec_flash = true, .initial_cache = kInitialCache};
}  // namespace

const Arch arch =
    audio_lm::utterance_entries<QwenAsrModel, QwenAsrSession, &load_into, kSession, arch>(&run, &run_batch);

}  // namespace transcribe::qwen3_asr
