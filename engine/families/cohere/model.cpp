#include "engine/families/cohere/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "engine/core/family_entries.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/registry.h"
#include "gguf.h"

namespace transcribe::cohere {

// ---- key-values ----

namespace {

using load_common::fail;

constexpr const char* k_default_variant = "cohere-asr";

transcribe_status check_hparams(const CohereHParams& h) {
  if (auto s = conformer::check_encoder_keys(h, k_family)) return s;
  if (auto s = conformer::check_decoder_keys(h, k_family)) return s;
  // Every run feeds the ten prompt positions through the position table.
  if (h.dec_max_position < k_prompt_length) {
    return fail("cohere: decoder max_seq_len (%d) cannot hold the %d-token prompt", h.dec_max_position,
                k_prompt_length);
  }
  return conformer::check_mel_frontend_keys(h, k_family);
}

transcribe_status read_keys(const gguf_context* /*ctx*/, KvReader& r, CohereHParams& h) {
  conformer::read_encoder_keys(r, "stt.cohere.encoder.", h);
  r.flag("stt.cohere.encoder.use_bias", h.enc_use_bias);
  conformer::read_decoder_keys(r, "stt.cohere.decoder.", {"hidden_size", "inner_size", "max_seq_len"}, h);
  r.u32("stt.cohere.decoder_start_token_id", h.decoder_start_token_id);
  r.flag("stt.cohere.head.log_softmax", h.head_log_softmax);
  r.flag("stt.cohere.head.tied_weights", h.head_tied);
  load_common::read_frontend_keys(r, h, true);
  if (!r.ok()) return TRANSCRIBE_ERR_GGUF;
  if (check_hparams(h) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_cohere_hparams(const gguf_context* ctx, CohereHParams& hp) {
  return load_common::read_hparams(ctx, k_family, hp, &read_keys);
}

uint64_t cohere_max_audio_ms(const CohereHParams& hp) {
  return static_cast<uint64_t>(conformer::encoder_max_audio_ms(hp, hp.fe_hop_length, hp.fe_sample_rate));
}

// ---- weights ----

namespace {

using weights::Finder;

// The decoder's tensor names in cohere files.
const conformer::DecoderNames kDecoderNames{"dec.blocks.", "norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in",
                                            "ff.dense_out", "dec.final_norm"};

}  // namespace

transcribe_status build_cohere_weights(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Finder f(ctx, k_family);
  const int64_t hd = hp.dec_d_model;
  conformer::find_encoder_and_projection(f, hp, hp, "enc_dec_proj", hd, w);
  if (!f.ok()) return TRANSCRIBE_ERR_GGUF;

  ggml_tensor*& table = w.dec.token_emb;
  table = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (table == nullptr) return fail("cohere: missing tensor \"dec.embed.token.weight\"");
  if (table->ne[0] != hd) {
    return fail("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld", static_cast<long long>(table->ne[0]),
                static_cast<long long>(hd));
  }
  // The head adds one bias per row of the token table, so both must have the same length.
  const int64_t rows = table->ne[1];
  conformer::find_decoder(f, kDecoderNames, hp.dec_n_layers, hd, hp.dec_d_ff, hp.dec_max_position, w.dec);
  f.vec(w.dec.head.b, "head.bias", rows);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

void apply_family_invariants(CohereModel& m) {
  m.caps.native_sample_rate = 16000;
  m.caps.supports_translate = 0;
  m.caps.max_timestamp_kind = 0;
  m.features |= 0x08;
}

// ---- load-time rewrites ----

void fuse_encoder_q_bias(CohereModel& m) {
  size_t fused = 0;
  const size_t n = static_cast<size_t>(std::max(m.hp.enc_d_model, 0)), bytes = n * sizeof(float);
  std::vector<float> bq(n), u(n), v(n);
  for (conformer::BlockWeights& block : m.w.blocks) {
    conformer::BlockView& b = block.view;
    if (b.q.b == nullptr || b.pos_bias_u == nullptr || b.pos_bias_v == nullptr) continue;
    // The attention reads the query only as query + u and query + v, so its bias can
    // live in both position biases instead.
    ggml_backend_tensor_get(b.q.b, bq.data(), 0, bytes);
    ggml_backend_tensor_get(b.pos_bias_u, u.data(), 0, bytes);
    ggml_backend_tensor_get(b.pos_bias_v, v.data(), 0, bytes);
    for (size_t i = 0; i < n; ++i) {
      u[i] += bq[i];
      v[i] += bq[i];
    }
    ggml_backend_tensor_set(b.pos_bias_u, u.data(), 0, bytes);
    ggml_backend_tensor_set(b.pos_bias_v, v.data(), 0, bytes);
    b.q.b = nullptr;
    ++fused;
  }
  if (fused > 0) log_msg(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
}

// ---- cache ----

bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                   int32_t n_layers, ggml_type type) {
  return conformer::init_decoder_kv_cache(cache, backend, n_ctx, t_enc, hidden, n_layers, 1, type, k_family);
}

// ---- model and session ----

const CohereModel* model_of(const transcribe_session* session) { return model_as<CohereModel>(session, arch); }

namespace {

// The hyper-parameters and the ids the tokenizer gives them.
transcribe_status read_checked_hparams(CohereModel& m, const Loader& loader) {
  if (auto s = read_cohere_hparams(loader.gguf, m.hp)) return s;
  CohereHParams& h = m.hp;
  m.caps.max_audio_ms = static_cast<int64_t>(cohere_max_audio_ms(h));
  h.vocab_size = static_cast<int32_t>(m.vocab.size());
  h.bos_id = m.vocab.bos_id();
  h.eos_id = m.vocab.eos_id();
  if (h.eos_id < 0) return fail("cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
  return TRANSCRIBE_OK;
}

transcribe_status build_checked_weights(CohereModel& m, ggml_context* ctx) {
  const CohereHParams& h = m.hp;
  if (auto s = build_cohere_weights(ctx, h, m.w)) return s;
  // Every id the tokenizer can name (the prompt's among them) must be a row of the table.
  if (h.vocab_size > m.w.dec.token_emb->ne[1]) {
    return fail("cohere: tokenizer has %d pieces but dec.embed.token.weight only %lld rows", h.vocab_size,
                static_cast<long long>(m.w.dec.token_emb->ne[1]));
  }
  return TRANSCRIBE_OK;
}

transcribe_status load_into(CohereModel& m, Loader& loader, const transcribe_model_load_params* params) {
  apply_family_invariants(m);
  return conformer::load_encoder_decoder(
      m, loader, params, arch, k_family, m.hp, m.hp,
      {.variant = k_default_variant,
       .read_hparams = [&] { return read_checked_hparams(m, loader); },
       .build_weights = [&](ggml_context* ctx) { return build_checked_weights(m, ctx); },
       .placed = [&] { fuse_encoder_q_bias(m); }});
}

transcribe_status setup_session(CohereSession& s, const CohereModel& m, const transcribe_session_params* params) {
  conformer::start_session(s, m, params);
  // A cache shorter than the prompt could not hold even the prompt's keys and values.
  if (s.n_ctx > 0 && s.n_ctx < k_prompt_length) {
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere: session n_ctx (%d) is below the %d-token prompt",
                     s.n_ctx, k_prompt_length);
  }
  return TRANSCRIBE_OK;
}

using Entries = FamilyEntries<CohereModel, CohereSession, &load_into, arch, &setup_session>;

}  // namespace

const Arch arch = Entries::offline_record("cohere_asr", &run, nullptr);

}  // namespace transcribe::cohere
