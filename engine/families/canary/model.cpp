#include "engine/families/canary/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/family_entries.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/registry.h"
#include "engine/core/transcribe_debug.h"
#include "gguf.h"

namespace transcribe::canary {

// ---- hyper-parameters ----

namespace {

using load_common::fail;

std::string sp(const char* name) { return std::string("stt.canary.special.") + name; }

transcribe_status read_required_id(const gguf_context* ctx, const char* name, int32_t& out) {
  const std::string key = sp(name);
  switch (read_token_id_kv(ctx, key.c_str(), out)) {
    case kv_read: return TRANSCRIBE_OK;
    case kv_absent: return fail("%s: required special-token KV missing: %s", kFamily, key.c_str());
    default: return fail("%s: special-token KV %s has wrong type", kFamily, key.c_str());
  }
}

transcribe_status read_optional_id(const gguf_context* ctx, const char* name, int32_t& out) {
  const std::string key = sp(name);
  if (read_token_id_kv(ctx, key.c_str(), out) == kv_wrong_type) {
    return fail("%s: optional special-token KV %s has wrong type", kFamily, key.c_str());
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_languages(const gguf_context* ctx, CanaryHParams& h) {
  std::vector<std::string> candidates, list;
  for (const char* key : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
    // A list of the wrong type counts as absent.
    if (read_string_array_kv(ctx, key, list) != kv_read) continue;
    for (auto& code : list) {
      if (std::find(candidates.begin(), candidates.end(), code) == candidates.end()) candidates.push_back(code);
    }
  }
  for (const std::string& code : candidates) {
    const std::string key = "stt.canary.special.lang." + code + "_id";
    int32_t id = -1;
    switch (read_token_id_kv(ctx, key.c_str(), id)) {
      case kv_absent: break;
      case kv_read:
        h.lang_codes.push_back(code);
        h.lang_ids.push_back(id);
        break;
      default: return fail("%s: %s wrong type", kFamily, key.c_str());
    }
  }
  if (read_string_array_kv(ctx, "stt.translation.pairs", h.translation_pairs) == kv_wrong_type) {
    return fail("%s: stt.translation.pairs wrong type", kFamily);
  }
  return TRANSCRIBE_OK;
}

transcribe_status validate(const CanaryHParams& h) {
  if (auto s = conformer::check_encoder_keys(h, kFamily)) return s;
  if (auto s = conformer::check_decoder_keys(h, kFamily)) return s;
  if (h.vocab_size <= 0) return fail("canary: decoder hparams must be positive");
  if (auto s = conformer::check_mel_frontend_keys(h, kFamily)) return s;
  if (h.prompt_format != "canary" && h.prompt_format != "canary2") {
    return fail("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                h.prompt_format.c_str());
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_keys(const gguf_context* ctx, KvReader& r, CanaryHParams& h) {
  conformer::read_encoder_keys(r, "stt.canary.encoder.", h);
  r.flag("stt.canary.encoder.use_bias", h.use_bias, false);
  conformer::read_decoder_keys(r, "stt.canary.decoder.", {"d_model", "d_ff", "max_position"}, h);
  r.u32("stt.canary.decoder.vocab_size", h.vocab_size);
  r.flag("stt.canary.decoder.pre_ln", h.pre_ln);
  r.flag("stt.canary.decoder.learn_positional_encodings", h.learn_positional_encodings, false);
  r.flag("stt.canary.decoder.encoder_decoder_proj", h.encoder_decoder_proj, false);
  r.str("stt.canary.tokenizer.prompt_format", h.prompt_format);
  r.flag("stt.canary.tokenizer.single_sp", h.single_sp, false);
  if (!r.ok()) return r.status();

  for (auto [name, slot] : {std::pair{"startoftranscript_id", &h.startoftranscript_id},
                            std::pair{"endoftext_id", &h.endoftext_id}, std::pair{"pad_id", &h.pad_id}}) {
    if (auto s = read_required_id(ctx, name, *slot)) return s;
  }
  for (auto [name, slot] :
       {std::pair{"startofcontext_id", &h.startofcontext_id}, std::pair{"nospeech_id", &h.nospeech_id},
        std::pair{"pnc_id", &h.pnc_id}, std::pair{"nopnc_id", &h.nopnc_id}, std::pair{"itn_id", &h.itn_id},
        std::pair{"noitn_id", &h.noitn_id}, std::pair{"timestamp_id", &h.timestamp_id},
        std::pair{"notimestamp_id", &h.notimestamp_id}, std::pair{"diarize_id", &h.diarize_id},
        std::pair{"nodiarize_id", &h.nodiarize_id}, std::pair{"spkchange_id", &h.spkchange_id},
        std::pair{"audioseparator_id", &h.audioseparator_id}, std::pair{"transcribe_id", &h.transcribe_id},
        std::pair{"translate_id", &h.translate_id}}) {
    if (auto s = read_optional_id(ctx, name, *slot)) return s;
  }
  if (auto s = read_languages(ctx, h)) return s;

  load_common::read_frontend_keys(r, h, true);
  if (!r.ok()) return r.status();
  return validate(h);
}

}  // namespace

transcribe_status read_canary_hparams(const gguf_context* ctx, CanaryHParams& hp) {
  return load_common::read_hparams(ctx, kFamily, hp, &read_keys);
}

void apply_family_invariants(transcribe_model& m) {
  m.caps.native_sample_rate = 16000;
  m.caps.max_timestamp_kind = 0;
  m.caps.supports_translate = 1;
  m.features |= 0x08 | kFeaturePnc;
}

int64_t canary_max_audio_ms(const CanaryHParams& hp) {
  return conformer::encoder_max_audio_ms(hp, hp.fe_hop_length, hp.fe_sample_rate);
}

int32_t canary_predict_t_enc(int32_t n, int32_t f) {
  if (n <= 0 || f <= 0) return 0;
  if (f == 1) return n;
  if ((f & (f - 1)) == 0) {
    int k = 0;
    while ((1 << k) < f) ++k;
    return (n - 1) / (1 << k) + 1;
  }
  return n / f;
}

// ---- weights ----

namespace {

using weights::Finder;

// The decoder's tensor names in canary files.
const conformer::DecoderNames kDecoderNames{"dec.layer.", "norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down",
                                            "dec.norm"};

// The token table may be of any type, so it is checked here rather than by the core.
ggml_tensor* lookup_token_table(ggml_context* ctx, const CanaryHParams& hp) {
  const char* name = "dec.embed.token.weight";
  ggml_tensor* t = ggml_get_tensor(ctx, name);
  if (t == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", kFamily, name);
    return nullptr;
  }
  if (t->ne[0] != hp.dec_d_model || t->ne[1] != hp.vocab_size || t->ne[2] != 1 || t->ne[3] != 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
            static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
            static_cast<long long>(hp.dec_d_model), static_cast<long long>(hp.vocab_size));
    return nullptr;
  }
  return t;
}

}  // namespace

transcribe_status build_canary_weights(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Finder f(ctx, kFamily);
  const int64_t Dd = hp.dec_d_model;
  conformer::find_encoder_and_projection(f, hp, hp, hp.encoder_decoder_proj ? "enc.proj" : nullptr, Dd, w);
  if (!f.ok()) return TRANSCRIBE_ERR_GGUF;
  w.dec.token_emb = lookup_token_table(ctx, hp);
  if (w.dec.token_emb == nullptr) return TRANSCRIBE_ERR_GGUF;
  conformer::find_decoder(f, kDecoderNames, hp.dec_n_layers, Dd, hp.dec_d_ff, hp.dec_max_position, w.dec);
  f.linear(w.dec.head, "dec.head", Dd, hp.vocab_size);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// ---- cache ----

bool kv_cache_init(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
  return conformer::init_decoder_kv_cache(cache, backend, n_ctx, t_enc, d_model, n_layers, 1, type, kFamily);
}

bool kv_cache_init_batched(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type) {
  return conformer::init_decoder_kv_cache(cache, backend, n_ctx, t_enc, d_model, n_layers, n_batch, type, kFamily);
}

// ---- model and session ----

const CanaryModel* model_of(const transcribe_session* session) { return model_as<CanaryModel>(session, arch); }

bool fresh_compute_ctx(CanarySession& s, size_t bytes) {
  return renew_graph_ctx(s.compute_ctx, bytes);
}

bool uses_gpu_paths(const CanarySession& s) {
  if (s.gpu_paths) return true;
  const CanaryModel* m = model_of(&s);
  return m != nullptr && is_gpu_kind(m->plan.primary_kind);
}

namespace {

// Ids a prompt can carry and the end-of-stream id index the token table, so each must
// be a row of it (or absent).
transcribe_status check_token_ids(const CanaryHParams& h) {
  const std::pair<const char*, int32_t> ids[] = {
      {"stt.canary.special.startoftranscript_id", h.startoftranscript_id},
      {"stt.canary.special.startofcontext_id", h.startofcontext_id},
      {"stt.canary.special.endoftext_id", h.endoftext_id},
      {"stt.canary.special.pnc_id", h.pnc_id},
      {"stt.canary.special.nopnc_id", h.nopnc_id},
      {"stt.canary.special.noitn_id", h.noitn_id},
      {"stt.canary.special.notimestamp_id", h.notimestamp_id},
      {"stt.canary.special.nodiarize_id", h.nodiarize_id},
      {"stt.canary.special.transcribe_id", h.transcribe_id},
      {"stt.canary.special.translate_id", h.translate_id},
      {"tokenizer.ggml.eos_token_id", h.eos_id},
  };
  for (const auto& [key, id] : ids) {
    if (id < -1 || id >= h.vocab_size) {
      return fail("canary: %s (%d) must be -1 or in [0, %d)", key, id, h.vocab_size);
    }
  }
  for (size_t i = 0; i < h.lang_ids.size(); ++i) {
    if (h.lang_ids[i] < -1 || h.lang_ids[i] >= h.vocab_size) {
      return fail("canary: stt.canary.special.lang.%s_id (%d) must be -1 or in [0, %d)", h.lang_codes[i].c_str(),
                  h.lang_ids[i], h.vocab_size);
    }
  }
  return TRANSCRIBE_OK;
}

// The hyper-parameters and what the tokenizer must agree with.
transcribe_status read_checked_hparams(CanaryModel& m, const Loader& loader) {
  if (auto s = read_canary_hparams(loader.gguf, m.hp)) return s;
  CanaryHParams& hp = m.hp;
  m.caps.max_audio_ms = canary_max_audio_ms(hp);
  if (hp.dec_max_position > 0) {
    ContextBudget& b = m.context_budget;
    b.present = 1;
    b.enabled = 1;
    b.context_positions = hp.dec_max_position;
    b.reserved_prompt_positions = 0;
    b.reserved_output_positions = kGenerationCap;
    b.audio_ms_per_position = 0.0;
    b.kv_elements_per_position = int64_t{hp.dec_d_model} * hp.dec_n_layers * 2;
  }
  const int32_t pieces = static_cast<int32_t>(m.vocab.size());
  if (pieces > 0 && pieces != hp.vocab_size) {
    return fail("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", pieces, hp.vocab_size);
  }
  hp.bos_id = m.vocab.bos_id();
  hp.eos_id = m.vocab.eos_id() >= 0 ? m.vocab.eos_id() : hp.endoftext_id;
  if (hp.eos_id < 0) {
    return fail(
        "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");
  }
  if (auto s = check_token_ids(hp)) return s;
  // Without a projection the decoder reads the encoder's own width.
  if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model) {
    return fail("canary: encoder d_model (%d) != decoder d_model (%d) and the file has no encoder_decoder_proj",
                hp.enc_d_model, hp.dec_d_model);
  }
  return TRANSCRIBE_OK;
}

transcribe_status load_into(CanaryModel& m, Loader& loader, const transcribe_model_load_params* params) {
  apply_family_invariants(m);
  return conformer::load_encoder_decoder(
      m, loader, params, arch, kFamily, m.hp, m.hp,
      {.read_hparams = [&] { return read_checked_hparams(m, loader); },
       .build_weights = [&](ggml_context* ctx) { return build_canary_weights(ctx, m.hp, m.w); }});
}

transcribe_status setup_session(CanarySession& s, const CanaryModel& m, const transcribe_session_params* params) {
  conformer::start_session(s, m, params);
  s.kv.n_batch = 1;
  return TRANSCRIBE_OK;
}

using Entries = FamilyEntries<CanaryModel, CanarySession, &load_into, arch, &setup_session>;

}  // namespace

const Arch arch = Entries::offline_record(kFamily, &run, &run_batch);

}  // namespace transcribe::canary
