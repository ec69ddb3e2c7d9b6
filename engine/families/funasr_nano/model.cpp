#include "engine/families/funasr_nano/model.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/core/family_load.h"
#include "engine/core/find_sanm_block.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/lfr_sanm_keys.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/audio_lm_entries.h"
#include "gguf.h"

namespace transcribe::funasr_nano {

using audio_lm::fail;

namespace {

constexpr const char* k_default_variant = "fun-asr-nano-2512";

std::string key(const char* tail) { return std::string("stt.funasr_nano.") + tail; }

transcribe_status validate(const FunAsrNanoHParams& h) {
  if (auto s = sanm::check_encoder_sizes(kFamily, h.enc)) return s;
  if (int64_t{h.enc.d_input} != int64_t{h.num_mels} * h.lfr_m) {
    return fail("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", h.enc.d_input,
                h.num_mels, h.lfr_m, static_cast<long long>(int64_t{h.num_mels} * h.lfr_m));
  }
  if (h.enc.attention_type != "sanm") {
    return fail("funasr_nano: unsupported encoder attention type \"%s\"", h.enc.attention_type.c_str());
  }
  if (h.adaptor_n_heads < 1 || h.adaptor_d_head < 1 ||
      int64_t{h.adaptor_llm_dim} != int64_t{h.adaptor_n_heads} * h.adaptor_d_head) {
    return fail("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", h.adaptor_llm_dim,
                h.adaptor_n_heads, h.adaptor_d_head);
  }
  if (h.adaptor_activation != "relu") {
    return fail("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                h.adaptor_activation.c_str());
  }
  if (auto s = audio_lm::check_lm_shape(kFamily, h.lm, "dec n_heads")) return s;
  if (h.dec_activation != "silu" && h.dec_activation != "swish") {
    return fail("funasr_nano: unsupported decoder activation \"%s\"", h.dec_activation.c_str());
  }
  if (!h.tie_word_embeddings) {
    return fail(
        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
        "lm_head)");
  }
  if (h.adaptor_llm_dim != h.lm.hidden) {
    return fail("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", h.adaptor_llm_dim, h.lm.hidden);
  }
  if (h.frontend_type != "kaldi_fbank_lfr") {
    return fail("funasr_nano: unsupported frontend type \"%s\"", h.frontend_type.c_str());
  }
  if (h.window != "hamming") return fail("funasr_nano: unsupported frontend window \"%s\"", h.window.c_str());
  if (h.normalize != "none") {
    return fail(
        "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
        "convert)",
        h.normalize.c_str());
  }
  if (h.fbank_style != "kaldi_htk") {
    return fail("funasr_nano: unsupported fbank_style \"%s\"", h.fbank_style.c_str());
  }
  // The encoder's output rows are uploaded as the adaptor's input rows, so the widths
  // must agree or the upload would read past the rows or leave the input half filled.
  if (h.adaptor_encoder_dim != h.enc.d_model) {
    return fail("funasr_nano: adaptor.encoder_dim (%d) != encoder d_model (%d)", h.adaptor_encoder_dim,
                h.enc.d_model);
  }
  // The file carries no normalisation statistics, so a request to apply them cannot be met.
  if (h.apply_cmvn) {
    return fail("funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN statistics)");
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_keys(const gguf_context*, KvReader& r, FunAsrNanoHParams& h) {
  sanm::read_encoder_keys(r, key("encoder."), h.enc);
  r.u32(key("adaptor.n_blocks"), h.adaptor_n_blocks);
  r.u32(key("adaptor.encoder_dim"), h.adaptor_encoder_dim);
  r.u32(key("adaptor.llm_dim"), h.adaptor_llm_dim);
  r.u32(key("adaptor.pre_ffn_dim"), h.adaptor_pre_ffn_dim);
  r.u32(key("adaptor.block_ffn_dim"), h.adaptor_block_ffn_dim);
  r.u32(key("adaptor.n_heads"), h.adaptor_n_heads);
  r.u32(key("adaptor.d_head"), h.adaptor_d_head);
  r.f32(key("adaptor.layer_norm_eps"), h.adaptor_layer_norm_eps);
  r.str(key("adaptor.activation"), h.adaptor_activation);
  r.u32(key("adaptor.downsample_rate"), h.adaptor_downsample_rate);
  r.flag(key("adaptor.use_low_frame_rate"), h.use_low_frame_rate);
  audio_lm::read_lm_shape(r, {key("decoder.")}, h.lm);
  r.flag(key("decoder.tie_word_embeddings"), h.tie_word_embeddings);
  r.str(key("decoder.activation"), h.dec_activation);
  read_lfr_frontend_keys(r, h);
  r.flag("stt.frontend.apply_cmvn", h.apply_cmvn, false);
  if (!r.ok()) return r.status();
  return validate(h);
}

}  // namespace

int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& hp) {
  if (hp.lm.max_positions < kPromptOverhead + kOutputBudget + 1 || hp.hop_length < 1 || hp.sample_rate < 1 ||
      hp.lfr_n < 1) {
    return 0;
  }
  const uint64_t f = hp.use_low_frame_rate ? kLowFrameRate : 1;
  const uint64_t tokens = static_cast<uint64_t>(hp.lm.max_positions - kPromptOverhead - kOutputBudget);
  const uint64_t ms = tokens * f * static_cast<uint64_t>(hp.hop_length) * static_cast<uint64_t>(hp.lfr_n) * 1000u /
                      static_cast<uint64_t>(hp.sample_rate);
  return static_cast<int64_t>(ms);
}

// ---- weights ----

namespace {

using weights::Finder;

// Every tensor the hyper-parameters call for: 1 for a null context, 4 after one error.
transcribe_status build_funasr_nano_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto s = sanm::find_encoder(ctx, kFamily, hp.enc, w.enc)) return s;
  Finder f(ctx, kFamily);
  f.linear(w.linear1, "adaptor.linear1", hp.adaptor_encoder_dim, hp.adaptor_pre_ffn_dim);
  f.linear(w.linear2, "adaptor.linear2", hp.adaptor_pre_ffn_dim, hp.adaptor_llm_dim);
  w.adaptor_blocks.assign(static_cast<size_t>(std::max(hp.adaptor_n_blocks, 0)), {});
  for (int l = 0; l < hp.adaptor_n_blocks && f.ok(); ++l) {
    audio_lm::find_enc_layer(f, "adaptor.blocks." + std::to_string(l) + ".", hp.adaptor_llm_dim,
                             hp.adaptor_block_ffn_dim, w.adaptor_blocks[static_cast<size_t>(l)]);
  }
  audio_lm::find_decoder(f, ctx, hp.lm, {.layers = {.prefix = "dec.layers.", .qk_norm = true}, .any_embd_type = true},
                         kFamily, w.decoder);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

}  // namespace

audio_lm::LmView lm_view(const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp) {
  audio_lm::LmView v = audio_lm::make_view(kFamily, hp.lm, w.decoder);
  v.head_f32_acc = true;
  v.injected_name = "dec.inputs_embeds.with_audio";
  v.logits_name = "dec.logits_raw.prefill";
  v.tap_mid_layer = false;
  v.min_audio = 0;
  return v;
}

// ---- model and session ----

namespace {

void fill_budget(FunAsrNanoModel& m) {
  const FunAsrNanoHParams& hp = m.hparams;
  if (hp.lm.max_positions <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.lfr_n <= 0) return;
  const double f = hp.use_low_frame_rate ? kLowFrameRate : 1.0;
  audio_lm::set_context_budget(m, hp.lm, kPromptOverhead, kOutputBudget,
                               f * hp.lfr_n * hp.hop_length * 1000.0 / hp.sample_rate);
}

transcribe_status load_into(FunAsrNanoModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  if (auto s = audio_lm::begin_load(m, loader, arch, k_default_variant, {.features = 0x28})) return s;
  // A template of the wrong type is only reported: it never shapes the prompt.
  (void)read_optional_string_kv(loader.gguf, "tokenizer.chat_template", kFamily, "", m.chat_template);
  if (auto s = audio_lm::find_chat_tokens(m.vocab, kFamily, m.chat)) return s;
  FunAsrNanoHParams& hp = m.hparams;
  if (auto s = load_common::read_hparams(loader.gguf, kFamily, hp, &read_keys)) return s;
  m.caps.max_audio_ms = funasr_nano_max_audio_ms(hp);
  fill_budget(m);
  if (auto s = audio_lm::check_vocab(m, hp.lm.vocab, kFamily, hp.n_vocab, hp.bos_token_id, hp.eos_token_id)) {
    return s;
  }

  auto fe = KaldiFbankFrontend::create(fbank_params(hp, hp.enc.d_input));
  if (!fe) return fail("funasr_nano: frontend refused: %s", fe.error().c_str());
  m.frontend = std::move(*fe);

  return audio_lm::finish_load(m, loader, params, kFamily, t0, &build_funasr_nano_weights);
}

constexpr causal_lm::SessionSetup kSession{
    .family = kFamily, .enc_flash = true, .dec_flash = true, .initial_cache = kInitialCache};
}  // namespace

const Arch arch =
    audio_lm::utterance_entries<FunAsrNanoModel, FunAsrNanoSession, &load_into, kSession, arch>(&run, &run_batch);

}  // namespace transcribe::funasr_nano
