#include "engine/families/whisper/model.h"

#include <string>
#include <utility>

#include "engine/core/family_load.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "gguf.h"

namespace transcribe::whisper {

// ---- key-values ----

namespace {

using load_common::fail;

// A front-end setting the family computes only one way.
transcribe_status require_frontend(const char* setting, const std::string& value, const char* only) {
  if (value == only) return TRANSCRIBE_OK;
  return fail("whisper: unsupported frontend %s \"%s\" (only \"%s\" is supported)", setting, value.c_str(), only);
}

transcribe_status check_hparams(const WhisperHParams& h) {
  const bool input_positive = h.enc_n_mels >= 1 && h.enc_max_positions >= 1;
  const bool table_positive = h.dec_max_positions >= 1 && h.vocab_size >= 1;
  const transcribe_status stacks = load_common::check_stacks(kFamily, h.enc, input_positive, h.dec, table_positive);
  if (stacks != TRANSCRIBE_OK) return stacks;
  if (h.enc.activation != "gelu" || h.dec.activation != "gelu") {
    return fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", h.enc.activation.c_str(),
                h.dec.activation.c_str());
  }
  if (!h.tie_word_embeddings) {
    return fail(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
        "catalog)");
  }
  if (h.scale_embedding) {
    return fail(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
        "sqrt(d_model) embed scale)");
  }
  if (h.decoder_start_token_id < 0 || h.no_timestamps_token_id < 0) {
    return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  }
  if (h.fe_num_mels < 1 || h.fe_sample_rate < 1 || h.fe_n_fft < 1 || h.fe_win_length < 1 || h.fe_hop_length < 1) {
    return fail("whisper: frontend dimensions must be positive");
  }
  if (h.fe_win_length != h.fe_n_fft) {
    return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                h.fe_win_length, h.fe_n_fft);
  }
  if (h.fe_num_mels != h.enc_n_mels) {
    return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.fe_num_mels, h.enc_n_mels);
  }
  if (h.fe_type != "mel") return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", h.fe_type.c_str());
  if (h.fe_window != "hann" && h.fe_window != "hann_periodic") {
    return fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                h.fe_window.c_str());
  }
  if (auto s = require_frontend("normalize", h.fe_normalize, "whisper_logmel")) return s;
  if (auto s = require_frontend("mel_norm", h.fe_mel_norm, "slaney")) return s;
  if (auto s = require_frontend("pad_mode", h.fe_pad_mode, "reflect")) return s;
  if (!h.fe_center) return fail("whisper: non-centered STFT is not supported");
  if (h.fe_dither != 0.0f) {
    return fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                static_cast<double>(h.fe_dither));
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_keys(const gguf_context* /*ctx*/, KvReader& r, WhisperHParams& h) {
  load_common::read_stack_keys(r, "stt.whisper.encoder.", h.enc);
  r.u32("stt.whisper.encoder.num_mel_bins", h.enc_n_mels);
  r.u32("stt.whisper.encoder.max_source_positions", h.enc_max_positions);
  load_common::read_stack_keys(r, "stt.whisper.decoder.", h.dec);
  r.u32("stt.whisper.decoder.max_target_positions", h.dec_max_positions);
  r.u32("stt.whisper.decoder.vocab_size", h.vocab_size);
  r.flag("stt.whisper.decoder.tie_word_embeddings", h.tie_word_embeddings);
  r.flag("stt.whisper.decoder.scale_embedding", h.scale_embedding, false);
  r.u32("stt.whisper.decoder_start_token_id", h.decoder_start_token_id);
  r.u32("stt.whisper.no_timestamps_token_id", h.no_timestamps_token_id);
  r.opt_u32("stt.whisper.sot_token_id", h.sot_token_id, h.sot_token_id);
  r.opt_u32("stt.whisper.transcribe_token_id", h.transcribe_token_id, h.transcribe_token_id);
  r.opt_u32("stt.whisper.translate_token_id", h.translate_token_id, h.translate_token_id);
  r.opt_u32("stt.whisper.prev_sot_token_id", h.prev_sot_token_id, h.prev_sot_token_id);
  r.opt_i32_array("stt.whisper.suppress_tokens", h.suppress_tokens);
  r.opt_i32_array("stt.whisper.begin_suppress_tokens", h.begin_suppress_tokens);
  load_common::read_frontend_keys(r, h, false);
  r.flag("stt.frontend.center", h.fe_center);
  r.opt_str("stt.frontend.mel_norm", "slaney", h.fe_mel_norm);
  r.opt_u32("stt.frontend.chunk_length", h.fe_chunk_length, h.fe_chunk_length);
  r.opt_u32("stt.frontend.n_samples", h.fe_n_samples, h.fe_n_samples);
  r.opt_u32("stt.frontend.nb_max_frames", h.fe_nb_max_frames, h.fe_nb_max_frames);
  r.flag("stt.capability.lang_detect", h.cap_lang_detect, false);
  r.flag("stt.capability.translate", h.cap_translate, false);
  r.flag("stt.capability.timestamps", h.cap_timestamps, false);
  if (!r.ok()) return TRANSCRIBE_ERR_GGUF;
  if (h.sot_token_id < 0) h.sot_token_id = h.decoder_start_token_id;
  if (check_hparams(h) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
  return TRANSCRIBE_OK;
}

// 0, 1 for a null context, 4 for a missing or mistyped key or a failed check.
transcribe_status read_whisper_hparams(const gguf_context* ctx, WhisperHParams& hp) {
  return load_common::read_hparams(ctx, kFamily, hp, &read_keys);
}

}  // namespace

// ---- weights ----

namespace {

// One attention sub-layer under `layer` ("enc.blocks.<l>."): "norm_<norm>.*" and
// "<proj>attn.{q,k,v,out}.*", the key without a bias.
void find_attention(weights::Finder& find, WhisperAttention& a, const std::string& layer, const char* norm,
                    const char* proj, int64_t width) {
  const std::string p = layer + proj + "attn.";
  find.norm(a.norm, layer + "norm_" + norm, width);
  find.linear(a.q, p + "q", width, width);
  find.get(a.k.w, p + "k.weight", weights::matrix_types(), {width, width});
  find.linear(a.v, p + "v", width, width);
  find.linear(a.out, p + "out", width, width);
}

void find_feed_forward(weights::Finder& find, WhisperFfn& f, const std::string& layer, int64_t width, int64_t hidden) {
  find.norm(f.norm, layer + "norm_ffn", width);
  find.linear(f.fc1, layer + "ffn.fc1", width, hidden);
  find.linear(f.fc2, layer + "ffn.fc2", hidden, width);
}

std::string block_prefix(const char* stack, int l) {
  return std::string(stack) + ".blocks." + std::to_string(l) + ".";
}

}  // namespace

transcribe_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  weights::Finder find(ctx, kFamily);
  const int64_t d = hp.enc.d_model, dd = hp.dec.d_model, m = hp.fe_num_mels, nfft = hp.fe_n_fft;
  const auto& vec = weights::f32_types();
  find.get(w.mel_filterbank, "frontend.mel_filterbank", vec, {nfft / 2 + 1, m});
  find.vec(w.window, "frontend.window", nfft);
  find.get(w.conv1.w, "enc.conv.0.weight", weights::conv_types(), {3, hp.enc_n_mels, d});
  find.vec(w.conv1.b, "enc.conv.0.bias", d);
  find.get(w.conv2.w, "enc.conv.1.weight", weights::conv_types(), {3, d, d});
  find.vec(w.conv2.b, "enc.conv.1.bias", d);
  find.get(w.enc_pos, "enc.pos_emb.weight", vec, {d, hp.enc_max_positions});
  find.norm(w.enc_norm, "enc.final_norm", d);
  w.enc.assign(static_cast<size_t>(std::max(hp.enc.n_layers, 0)), {});
  for (int l = 0; l < hp.enc.n_layers; ++l) {
    WhisperEncBlock& b = w.enc[static_cast<size_t>(l)];
    const std::string p = block_prefix("enc", l);
    find_attention(find, b.attn, p, "attn", "", d);
    find_feed_forward(find, b.ffn, p, d, hp.enc.ffn_dim);
  }
  find.get(w.token_embd, "dec.token_embd.weight", weights::matrix_types(), {dd, hp.vocab_size});
  find.get(w.dec_pos, "dec.pos_emb.weight", vec, {dd, hp.dec_max_positions});
  find.norm(w.dec_norm, "dec.final_norm", dd);
  w.dec.assign(static_cast<size_t>(std::max(hp.dec.n_layers, 0)), {});
  for (int l = 0; l < hp.dec.n_layers; ++l) {
    WhisperDecBlock& b = w.dec[static_cast<size_t>(l)];
    const std::string p = block_prefix("dec", l);
    find_attention(find, b.self, p, "self", "self_", dd);
    find_attention(find, b.cross, p, "cross", "cross_", dd);
    find_feed_forward(find, b.ffn, p, dd, hp.dec.ffn_dim);
  }
  return find.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

void apply_family_invariants(WhisperModel& m) {
  m.caps.native_sample_rate = 16000;
  m.caps.supports_language_detect = 1;
  m.caps.supports_translate = 1;
  m.caps.max_timestamp_kind = 2;
  m.features |= 0x0F;
}

transcribe_status install_mel_from_buffers(WhisperModel& m, std::vector<float> filterbank, std::vector<float> window) {
  const WhisperHParams& h = m.hp;
  MelConfig c = load_common::mel_config(h);
  c.window = h.fe_window;
  if (h.fe_normalize != "whisper_logmel" && h.fe_normalize != "per_utterance") {
    return log_error(TRANSCRIBE_ERR_GGUF, "whisper: unsupported fe_normalize='%s'", h.fe_normalize.c_str());
  }
  c.normalize = "per_utterance";
  c.mel_filterbank = std::move(filterbank);
  c.window_samples = std::move(window);
  m.frontend.reset();
  m.frontend.emplace(c);
  return TRANSCRIBE_OK;
}

// ---- encoder output and cache ----

void WhisperEncOut::free() {
  release();
  tensor = nullptr;
  d = t = 0;
}

bool enc_out_init(WhisperEncOut& out, ggml_backend_t backend, int32_t d, int32_t t) {
  out.free();
  if (!out.start(1, "whisper enc_out")) return false;
  out.tensor = ggml_set_name(ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, d, t), "enc_out");
  if (!out.place(backend, "whisper enc_out")) {
    out.free();
    return false;
  }
  out.d = d;
  out.t = t;
  return true;
}

int32_t padded_frames(int32_t t_enc) { return t_enc <= 0 ? 0 : (t_enc + 255) / 256 * 256; }

void WhisperKvCache::free() {
  release();
  n_past_mirror = 0;
  t_enc = t_pad = 0;
}

bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d,
                   int32_t n_layers, ggml_type type) {
  cache.free();
  const int32_t t_pad = padded_frames(t_enc);
  const int64_t self_n = int64_t{n_layers} * d * n_ctx, cross_n = int64_t{n_layers} * d * t_pad;
  if (!cache.alloc(backend, self_n, cross_n, type, "whisper kv_cache")) return false;
  cache.n_ctx = n_ctx;
  cache.t_enc = t_enc;
  cache.t_pad = t_pad;
  return true;
}

// ---- model and session ----

WhisperSession::~WhisperSession() {
  cache.free();
  enc_out.free();
}

const WhisperModel* model_of(const transcribe_session* session) { return model_as<WhisperModel>(session, arch); }

bool ensure_compute_ctx(WhisperSession& s, size_t bytes) {
  if (s.compute_ctx != nullptr && s.compute_ctx_size >= bytes) {
    ggml_reset(s.compute_ctx);
    return true;
  }
  s.compute_ctx_size = 0;
  if (!renew_graph_ctx(s.compute_ctx, bytes)) return false;
  s.compute_ctx_size = bytes;
  return true;
}

ggml_backend_sched_t ensure_sched(WhisperSession& s) {
  return session_sched(s, model_of(&s));
}

// ---- loading ----

namespace {

transcribe_status read_frontend_tensor(const Loader& loader, const char* name, size_t count, std::vector<float>& out) {
  const int r = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), name, count, kFamily, out);
  if (r == 1) out.clear();
  return r == 0 || r == 1 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status load_into(WhisperModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  m.arch = &arch;
  m.variant = loader.variant.empty() ? k_default_variant : loader.variant;
  if (auto s = read_whisper_hparams(loader.gguf, m.hp)) return s;
  if (auto s = m.vocab.load(loader.gguf)) return s;
  // The vocabularies were trained with GPT-2's splitting whatever the file names.
  if (m.vocab.pre_name() != "gpt2") m.vocab.set_pre_name("gpt2");

  const WhisperHParams& h = m.hp;
  std::vector<float> filterbank, window;
  const size_t bins = static_cast<size_t>(h.fe_n_fft / 2 + 1);
  if (auto s = read_frontend_tensor(loader, "frontend.mel_filterbank", bins * static_cast<size_t>(h.fe_num_mels),
                                    filterbank)) {
    return s;
  }
  if (auto s = read_frontend_tensor(loader, "frontend.window", static_cast<size_t>(h.fe_n_fft), window)) return s;
  if (auto s = install_mel_from_buffers(m, std::move(filterbank), std::move(window))) return s;

  if (auto s = load_common::load_weights(loader, params, kFamily, m,
                                         [&](ggml_context* ctx) { return build_whisper_weights(ctx, h, m.w); }))
    return s;

  apply_family_invariants(m);
  m.set_languages({});
  if (read_capability_kv(loader.gguf, m.caps) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
  if (read_languages_kv(loader.gguf, m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;

  m.lang_codes.clear();
  m.lang_tokens.clear();
  for (const std::string& code : m.languages()) {
    if (!code.empty()) m.lang_codes.push_back(code);
  }
  if (m.caps.supports_language_detect) {
    for (const std::string& code : m.lang_codes) {
      const std::string piece = "<|" + code + "|>";
      const int32_t id = m.vocab.find(piece);
      if (id < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                piece.c_str());
        return TRANSCRIBE_ERR_GGUF;
      }
      m.lang_tokens.push_back(id);
    }
  }
  m.load_time_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status whisper_load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<WhisperModel>(loader, params, out, &load_into);
}

transcribe_status whisper_init_context(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out) {
  return open_session<WhisperSession, WhisperModel>(model, arch, params, out, [](auto& s, const WhisperModel&) {
    s.flash_enc = true;
    s.flash_dec = true;
    flash::apply_env_overrides(s.flash_enc, s.flash_dec);
    return TRANSCRIBE_OK;
  });
}

}  // namespace

bool whisper_accepts_ext_kind(const transcribe_model*, transcribe_ext_slot slot, uint32_t kind) {
  return slot == TRANSCRIBE_EXT_SLOT_RUN && kind == TRANSCRIBE_WHISPER_RUN_EXT_KIND;
}

transcribe_status whisper_run_validate(const transcribe_session*, const transcribe_run_params* p) {
  if (p == nullptr) return TRANSCRIBE_OK;
  return transcribe_ext_check(p->ext, TRANSCRIBE_WHISPER_RUN_EXT_KIND, sizeof(transcribe_whisper_run_ext));
}

const Arch arch{kFamily,
                &whisper_load,
                &whisper_init_context,
                &whisper_run,
                nullptr,
                nullptr,
                nullptr,
                nullptr,
                nullptr,
                nullptr,
                &whisper_accepts_ext_kind,
                &whisper_run_validate};

}  // namespace transcribe::whisper
