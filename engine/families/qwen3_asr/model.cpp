#include "engine/families/qwen3_asr/model.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/core/family_load.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "gguf.h"

namespace transcribe::qwen3_asr {

namespace {

template <class... Args>
transcribe_status fail(const char* fmt, Args... args) {
  log_msg(TRANSCRIBE_LOG_ERROR, fmt, args...);
  return TRANSCRIBE_ERR_GGUF;
}

std::string key(const char* tail) { return std::string("stt.qwen3_asr.") + tail; }

transcribe_status validate(const QwenAsrHParams& h) {
  if (h.enc_n_layers <= 0 || h.enc_d_model <= 0 || h.enc_n_heads <= 0 || h.enc_ffn_dim <= 0 ||
      h.enc_num_mel_bins <= 0 || h.enc_downsample_hidden <= 0 || h.enc_output_dim <= 0) {
    return fail("qwen3_asr: encoder hparams must be positive");
  }
  if (h.enc_d_model % h.enc_n_heads != 0) {
    return fail("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
  }
  if (h.dec_n_layers <= 0 || h.dec_hidden <= 0 || h.dec_n_heads <= 0 || h.dec_n_kv_heads <= 0 ||
      h.dec_head_dim <= 0 || h.dec_intermediate <= 0) {
    return fail("qwen3_asr: decoder hparams must be positive");
  }
  if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
    return fail("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads, h.dec_n_kv_heads);
  }
  if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
    return fail("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.dec_hidden_act.c_str());
  }
  if (h.enc_activation != "gelu") {
    return fail("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", h.enc_activation.c_str());
  }
  if (h.frontend_type != "mel") return fail("qwen3_asr: unsupported frontend type \"%s\"", h.frontend_type.c_str());
  if (!h.tie_word_embeddings) {
    return fail(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  }
  // With one position id per token the interleaved multi-axis rotary embedding is the
  // plain rotary embedding over the whole head, which is what the decoder graph uses.
  const int32_t sum = h.mrope_t + h.mrope_h + h.mrope_w;
  if (sum != h.dec_head_dim / 2) {
    return fail("qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
                sum, h.dec_head_dim / 2);
  }
  if (!h.rope_mrope_interleaved) {
    return fail(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
        "MRoPE layout");
  }
  if (h.enc_output_dim != h.dec_hidden) {
    return fail("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                h.enc_output_dim, h.dec_hidden);
  }
  // The encoder's tiles are sized by num_mel_bins and filled from the frontend's rows.
  if (h.num_mels != h.enc_num_mel_bins) {
    return fail("qwen3_asr: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", h.num_mels,
                h.enc_num_mel_bins);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_qwen3_asr_hparams(const gguf_context* ctx, QwenAsrHParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  QwenAsrHParams& h = hp;
  transcribe_status st = TRANSCRIBE_OK;
  auto u32 = [&](const std::string& k, int32_t& out) {
    if (st == TRANSCRIBE_OK) st = read_required_u32_kv(ctx, k.c_str(), kFamily, out);
  };
  auto f32 = [&](const std::string& k, float& out) {
    if (st == TRANSCRIBE_OK) st = read_required_f32_kv(ctx, k.c_str(), kFamily, out);
  };
  auto str = [&](const std::string& k, std::string& out) {
    if (st == TRANSCRIBE_OK) st = read_required_string_kv(ctx, k.c_str(), kFamily, out);
  };
  auto opt_bool = [&](const std::string& k, bool def, bool& out) {
    if (st == TRANSCRIBE_OK) st = read_optional_bool_kv(ctx, k.c_str(), kFamily, def, out);
  };
  auto opt_str = [&](const char* k, const char* def, std::string& out) {
    if (st == TRANSCRIBE_OK) st = read_optional_string_kv(ctx, k, kFamily, def, out);
  };
  auto plain_u32 = [&](const char* k, int32_t& out) {
    if (st != TRANSCRIBE_OK) return;
    uint32_t v = 0;
    const int r = read_uint32_kv(ctx, k, v);
    if (r == kv_read) {
      out = static_cast<int32_t>(v);
    } else if (r == kv_wrong_type) {
      st = fail("qwen3_asr: \"%s\" has wrong type", k);
    }
  };
  u32(key("encoder.n_layers"), h.enc_n_layers);
  u32(key("encoder.d_model"), h.enc_d_model);
  u32(key("encoder.n_heads"), h.enc_n_heads);
  u32(key("encoder.ffn_dim"), h.enc_ffn_dim);
  u32(key("encoder.num_mel_bins"), h.enc_num_mel_bins);
  u32(key("encoder.downsample_hidden"), h.enc_downsample_hidden);
  u32(key("encoder.output_dim"), h.enc_output_dim);
  u32(key("encoder.max_source_positions"), h.enc_max_source_positions);
  u32(key("encoder.n_window"), h.enc_n_window);
  u32(key("encoder.n_window_infer"), h.enc_n_window_infer);
  u32(key("encoder.conv_chunksize"), h.enc_conv_chunksize);
  str(key("encoder.activation"), h.enc_activation);
  u32(key("decoder.n_layers"), h.dec_n_layers);
  u32(key("decoder.hidden_size"), h.dec_hidden);
  u32(key("decoder.intermediate_size"), h.dec_intermediate);
  u32(key("decoder.n_heads"), h.dec_n_heads);
  u32(key("decoder.n_kv_heads"), h.dec_n_kv_heads);
  u32(key("decoder.head_dim"), h.dec_head_dim);
  str(key("decoder.hidden_act"), h.dec_hidden_act);
  f32(key("decoder.rms_norm_eps"), h.rms_norm_eps);
  f32(key("decoder.rope_theta"), h.rope_theta);
  u32(key("decoder.rope_mrope_section_t"), h.mrope_t);
  u32(key("decoder.rope_mrope_section_h"), h.mrope_h);
  u32(key("decoder.rope_mrope_section_w"), h.mrope_w);
  opt_bool(key("decoder.rope_mrope_interleaved"), true, h.rope_mrope_interleaved);
  u32(key("decoder.max_position_embeddings"), h.dec_max_positions);
  opt_bool(key("decoder.tie_word_embeddings"), true, h.tie_word_embeddings);
  u32(key("decoder.vocab_size"), h.dec_vocab);
  u32(key("audio_token_id"), h.audio_token_id);
  u32(key("audio_start_token_id"), h.audio_start_token_id);
  u32(key("audio_end_token_id"), h.audio_end_token_id);
  str("stt.frontend.type", h.frontend_type);
  u32("stt.frontend.num_mels", h.num_mels);
  u32("stt.frontend.sample_rate", h.sample_rate);
  u32("stt.frontend.n_fft", h.n_fft);
  u32("stt.frontend.win_length", h.win_length);
  u32("stt.frontend.hop_length", h.hop_length);
  str("stt.frontend.window", h.window);
  str("stt.frontend.normalize", h.normalize);
  f32("stt.frontend.dither", h.dither);
  f32("stt.frontend.pre_emphasis", h.pre_emphasis);
  f32("stt.frontend.f_min", h.f_min);
  f32("stt.frontend.f_max", h.f_max);
  opt_str("stt.frontend.pad_mode", "reflect", h.pad_mode);
  opt_str("stt.frontend.mel_norm", "slaney", h.mel_norm);
  opt_bool("stt.frontend.center", true, h.center);
  plain_u32("stt.frontend.chunk_length", h.chunk_length);
  plain_u32("stt.frontend.n_samples", h.n_samples);
  plain_u32("stt.frontend.nb_max_frames", h.nb_max_frames);
  if (st != TRANSCRIBE_OK) return st;
  return validate(h);
}

void apply_family_invariants(transcribe_model& m) {
  m.caps.native_sample_rate = 16000;
  m.caps.max_timestamp_kind = 0;
  m.caps.supports_translate = 0;
}

int64_t qwen3_asr_max_audio_ms(const QwenAsrHParams& hp) {
  if (hp.dec_max_positions < 305 || hp.hop_length < 1 || hp.sample_rate < 1) return 0;
  // One audio token covers 8 mel frames; 304 positions go to the prompt and the answer.
  const uint64_t ms = static_cast<uint64_t>(hp.hop_length) * static_cast<uint64_t>(hp.dec_max_positions - 304) *
                      8000u / static_cast<uint64_t>(hp.sample_rate);
  return static_cast<int64_t>(ms);
}

// ---- weights ----

namespace {

using weights::Finder;
using Name = weights::LayerName;

void lookup_encoder_block(Finder& f, const QwenAsrHParams& hp, int l, QwenAsrEncBlock& b) {
  const int64_t d = hp.enc_d_model, F = hp.enc_ffn_dim;
  const char* p = "enc.blocks.";
  b.norm_attn_w = f.f32(Name(p, l, "norm_attn.weight"), {d});
  b.norm_attn_b = f.f32(Name(p, l, "norm_attn.bias"), {d});
  b.q_w = f.matrix(Name(p, l, "attn.q.weight"), {d, d});
  b.q_b = f.f32(Name(p, l, "attn.q.bias"), {d});
  b.k_w = f.matrix(Name(p, l, "attn.k.weight"), {d, d});
  b.k_b = f.f32(Name(p, l, "attn.k.bias"), {d});
  b.v_w = f.matrix(Name(p, l, "attn.v.weight"), {d, d});
  b.v_b = f.f32(Name(p, l, "attn.v.bias"), {d});
  b.out_w = f.matrix(Name(p, l, "attn.out.weight"), {d, d});
  b.out_b = f.f32(Name(p, l, "attn.out.bias"), {d});
  b.norm_ffn_w = f.f32(Name(p, l, "norm_ffn.weight"), {d});
  b.norm_ffn_b = f.f32(Name(p, l, "norm_ffn.bias"), {d});
  b.fc1_w = f.matrix(Name(p, l, "ffn.fc1.weight"), {d, F});
  b.fc1_b = f.f32(Name(p, l, "ffn.fc1.bias"), {F});
  b.fc2_w = f.matrix(Name(p, l, "ffn.fc2.weight"), {F, d});
  b.fc2_b = f.f32(Name(p, l, "ffn.fc2.bias"), {d});
}

}  // namespace

transcribe_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Finder f(ctx, kFamily);
  const int64_t c = hp.enc_downsample_hidden, d = hp.enc_d_model, m = hp.enc_num_mel_bins, o = hp.enc_output_dim;
  const int64_t m3 = (((m + 1) / 2 + 1) / 2 + 1) / 2;
  w.conv0_w = f.conv("enc.conv.0.weight", {3, 3, 1, c});
  w.conv0_b = f.f32("enc.conv.0.bias", {c});
  w.conv1_w = f.conv("enc.conv.1.weight", {3, 3, c, c});
  w.conv1_b = f.f32("enc.conv.1.bias", {c});
  w.conv2_w = f.conv("enc.conv.2.weight", {3, 3, c, c});
  w.conv2_b = f.f32("enc.conv.2.bias", {c});
  w.conv_out_w = f.matrix("enc.conv_out.weight", {c * m3, d});
  w.enc.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), {});
  for (int l = 0; l < hp.enc_n_layers && f.ok(); ++l) lookup_encoder_block(f, hp, l, w.enc[static_cast<size_t>(l)]);
  w.ln_post_w = f.f32("enc.ln_post.weight", {d});
  w.ln_post_b = f.f32("enc.ln_post.bias", {d});
  w.proj1_w = f.matrix("enc.proj1.weight", {d, d});
  w.proj1_b = f.f32("enc.proj1.bias", {d});
  w.proj2_w = f.matrix("enc.proj2.weight", {d, o});
  w.proj2_b = f.f32("enc.proj2.bias", {o});
  if (!f.ok()) return TRANSCRIBE_ERR_GGUF;
  w.token_embd = audio_lm::find_token_embd(ctx, lm_view(w, hp).shape, kFamily);
  if (w.token_embd == nullptr) return TRANSCRIBE_ERR_GGUF;
  audio_lm::find_layers(f, lm_view(w, hp).shape, {.qk_norm = true, .mismatch_types = true}, kFamily, w.dec);
  w.output_norm = f.f32("dec.output_norm.weight", {hp.dec_hidden});
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

audio_lm::LmView lm_view(const QwenAsrWeights& w, const QwenAsrHParams& hp) {
  const audio_lm::LmShape shape{hp.dec_n_layers, hp.dec_hidden, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads,
                                hp.dec_head_dim, hp.dec_vocab, hp.dec_max_positions, hp.rms_norm_eps, hp.rope_theta};
  audio_lm::LmView v = audio_lm::make_view(kFamily, shape, w.dec, w.token_embd, w.output_norm);
  v.tap_mid_layer = false;
  v.audio_word = "T_enc";
  return v;
}

transcribe_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat) {
  for (auto [piece, slot] : {std::pair{"<|im_start|>", &chat.im_start}, std::pair{"<|im_end|>", &chat.im_end},
                             std::pair{"\xC4\x8A", &chat.newline}, std::pair{"system", &chat.system},
                             std::pair{"user", &chat.user}, std::pair{"assistant", &chat.assistant}}) {
    *slot = tok.find(piece);
    if (*slot < 0) return fail("qwen3_asr: chat-template piece \"%s\" not in tokenizer", piece);
  }
  return TRANSCRIBE_OK;
}

// ---- model and session ----

int32_t context_limit(const QwenAsrSession& s, const QwenAsrHParams& hp) {
  return audio_lm::context_limit(s, hp.dec_max_positions);
}

int32_t cache_size_for(int32_t need, int32_t cap) {
  return causal_lm::cache_positions_for(need, cap);
}

namespace {

transcribe_status frontend_config(const Loader& loader, const QwenAsrHParams& hp, MelConfig& c) {
  c = audio_lm::mel_config(hp);
  return load_common::read_mel_tables(loader, kFamily, c);
}

transcribe_status load_into(QwenAsrModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  if (auto s = audio_lm::begin_load(m, loader, arch, k_default_variant, &apply_family_invariants)) return s;
  read_string_kv(loader.gguf, "tokenizer.chat_template", m.chat_template);
  if (auto s = resolve_chat_tokens(m.vocab, m.chat)) return s;
  QwenAsrHParams& hp = m.hparams;
  if (auto s = read_qwen3_asr_hparams(loader.gguf, hp)) return s;
  m.caps.max_audio_ms = qwen3_asr_max_audio_ms(hp);
  if (auto s = audio_lm::check_vocab(m, hp.dec_vocab, kFamily, hp.tok_vocab, hp.bos_id, hp.eos_id)) return s;
  // The prompt looks these ids up as rows of the token embedding.
  for (auto [name, id] : {std::pair{"audio_token_id", hp.audio_token_id},
                          std::pair{"audio_start_token_id", hp.audio_start_token_id},
                          std::pair{"audio_end_token_id", hp.audio_end_token_id}}) {
    if (id < 0 || id >= hp.dec_vocab) {
      return fail("qwen3_asr: %s (%d) must lie in 0..%d", name, id, hp.dec_vocab - 1);
    }
  }
  MelConfig mel;
  if (auto s = frontend_config(loader, hp, mel)) return s;
  m.frontend.emplace(mel);

  return audio_lm::finish_load(
      m, loader, params, kFamily, t0, [&](ggml_context* ctx) { return build_qwen3_asr_weights(ctx, hp, m.weights); },
      m.weights.dec, hp.dec_hidden, hp.dec_intermediate);
}

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<QwenAsrModel>(loader, params, out, &load_into);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  const causal_lm::SessionSetup setup{
      .family = kFamily, .enc_flash = false, .dec_flash = true, .initial_cache = kInitialCache};
  return causal_lm::init_session<QwenAsrModel, QwenAsrSession>(model, &arch, params, setup, out);
}

}  // namespace

const Arch arch{kFamily, &load, &init_context, &run, &run_batch, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::qwen3_asr
