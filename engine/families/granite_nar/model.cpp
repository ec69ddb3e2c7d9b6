#include "engine/families/granite_nar/model.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/family_load.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "gguf.h"

namespace transcribe::granite_nar {

using audio_lm::fail;

namespace {

std::string key(const char* tail) { return std::string("stt.granite_nar.") + tail; }

transcribe_status validate(const GraniteNarHParams& h) {
  if (static_cast<size_t>(h.prj_num_encoder_layers) != h.enc_layer_indices.size() || h.prj_num_encoder_layers < 0) {
    return fail("granite_nar: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", h.prj_num_encoder_layers,
                h.enc_layer_indices.size());
  }
  if (h.lm.hidden != h.prj_llm_dim) {
    return fail("granite_nar: dec_hidden (%d) != prj_llm_dim (%d)", h.lm.hidden, h.prj_llm_dim);
  }
  // What the graphs rely on: without these a file divides by zero, trips a ggml
  // assertion, or reads past the position table or the embedding.
  if (h.enc_n_heads < 1 || h.enc_head_dim < 1 || h.prj_n_heads < 1 || h.lm.n_heads < 1 || h.lm.n_kv_heads < 1 ||
      h.lm.head_dim < 1) {
    return fail("granite_nar: head counts and widths must be positive");
  }
  if (h.enc_n_layers < 2) return fail("granite_nar: the encoder needs at least 2 layers (n_layers=%d)", h.enc_n_layers);
  if (h.enc_layer_indices.empty()) return fail("granite_nar: encoder.layer_indices is empty");
  if (int64_t{h.enc_input_dim} != 2 * int64_t{h.fe_num_mels}) {
    return fail("granite_nar: encoder input_dim (%d) != 2 * num_mels (%d)", h.enc_input_dim, h.fe_num_mels);
  }
  if (h.prj_encoder_dim != h.enc_hidden) {
    return fail("granite_nar: prj_encoder_dim (%d) != enc_hidden (%d)", h.prj_encoder_dim, h.enc_hidden);
  }
  if (h.enc_context_size < 1 || int64_t{h.enc_context_size} > int64_t{h.enc_max_pos_emb} + 1) {
    return fail("granite_nar: context_size (%d) must be in [1, max_pos_emb + 1] (max_pos_emb %d)", h.enc_context_size,
                h.enc_max_pos_emb);
  }
  if (h.enc_conv_kernel_size < 1 || h.enc_conv_kernel_size % 2 == 0) {
    return fail("granite_nar: conv_kernel_size (%d) must be odd", h.enc_conv_kernel_size);
  }
  if (h.prj_downsample_rate < 1 || h.prj_downsample_rate > h.prj_block_size ||
      h.prj_block_size % h.prj_downsample_rate != 0) {
    return fail("granite_nar: projector downsample_rate (%d) must be in [1, block_size] and divide block_size (%d)",
                h.prj_downsample_rate, h.prj_block_size);
  }
  if (auto s = audio_lm::check_lm_shape(kFamily, h.lm, "dec n_heads")) return s;
  // With blank 0 the classes are the vocabulary shifted by one behind the blank.
  const int64_t top = h.enc_bpe_blank_id == 0 ? int64_t{h.enc_bpe_output_dim} - 2 : int64_t{h.enc_bpe_output_dim} - 1;
  if (h.enc_bpe_output_dim > 0 && top >= h.lm.vocab) {
    return fail("granite_nar: the BPE head emits ids up to %lld, beyond dec_vocab_size (%d)",
                static_cast<long long>(top), h.lm.vocab);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_granite_nar_hparams(const gguf_context* ctx, GraniteNarHParams& h) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  KvReader r(ctx, kFamily);
  granite::read_encoder_hparams(r, "stt.granite_nar.", h);
  r.u32(key("encoder.bpe_output_dim"), h.enc_bpe_output_dim);
  r.u32(key("encoder.bpe_pool_window"), h.enc_bpe_pool_window);
  if (!r.ok()) return r.status();
  // A missing blank id is reported and taken as 0.
  if (read_required_u32_kv(ctx, key("encoder.bpe_blank_id").c_str(), kFamily, h.enc_bpe_blank_id) != TRANSCRIBE_OK) {
    h.enc_bpe_blank_id = 0;
  }
  r.u32(key("encoder.self_cond_layer"), h.enc_self_cond_layer);
  if (!r.ok()) return r.status();
  h.enc_layer_indices = {-1};
  if (read_int32_array_kv(ctx, key("encoder.layer_indices").c_str(), h.enc_layer_indices) == kv_wrong_type) {
    return fail("%s: encoder.layer_indices wrong type", kFamily);
  }
  r.u32(key("projector.n_layers"), h.prj_n_layers);
  r.u32(key("projector.hidden"), h.prj_hidden);
  r.u32(key("projector.mlp_ratio"), h.prj_mlp_ratio);
  r.u32(key("projector.n_heads"), h.prj_n_heads);
  r.u32(key("projector.encoder_dim"), h.prj_encoder_dim);
  r.u32(key("projector.num_encoder_layers"), h.prj_num_encoder_layers);
  r.u32(key("projector.block_size"), h.prj_block_size);
  r.u32(key("projector.downsample_rate"), h.prj_downsample_rate);
  r.u32(key("projector.llm_dim"), h.prj_llm_dim);
  r.f32(key("projector.layernorm_eps"), h.prj_layernorm_eps);
  r.flag(key("projector.attn_bias"), h.prj_attn_bias);
  r.flag(key("projector.mlp_bias"), h.prj_mlp_bias);
  r.flag(key("scale_projected_embeddings"), h.scale_projected_embeddings);
  audio_lm::read_lm_shape(r, {key("text."), "hidden", "intermediate"}, h.lm);
  r.str(key("text.hidden_act"), h.dec_hidden_act);
  r.flag(key("text.tie_word_embeddings"), h.dec_tie_word_embeddings);
  granite::read_lm_multipliers(r, key("text."), h);
  r.u32(key("text.bos_id"), h.dec_bos_id);
  r.u32(key("text.eos_id"), h.dec_eos_id);
  r.u32(key("text.pad_id"), h.dec_pad_id);
  load_common::read_frontend_shape(r, h);
  r.opt_str("stt.frontend.pad_mode", "reflect", h.fe_pad_mode);
  r.opt_str("stt.frontend.mel_norm", "htk", h.fe_mel_norm);
  if (!r.ok()) return r.status();
  h.fe_f_max = static_cast<float>(h.fe_sample_rate) * 0.5f;
  h.ctc_chars.clear();
  if (read_string_array_kv(ctx, key("ctc_chars").c_str(), h.ctc_chars) == kv_wrong_type) {
    return fail("%s: ctc_chars wrong type", kFamily);
  }
  return validate(h);
}

int64_t granite_nar_max_audio_ms(const GraniteNarHParams& h) {
  return granite::windowed_max_audio_ms(h, h.lm, h.prj_block_size, h.prj_downsample_rate, kTextReserve);
}

// ---- weights ----

using weights::Finder;

const granite::EncBlockNames kEncBlockNames{'_'};

namespace {

const std::vector<ggml_type>& embedding_types() {
  static const std::vector<ggml_type> t = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
  return t;
}

void find_proj_block(Finder& f, const GraniteNarHParams& hp, int l, GraniteNarProjBlock& b) {
  const int64_t P = hp.prj_hidden, Pm = P * hp.prj_mlp_ratio;
  const std::string p = "prj.blocks." + std::to_string(l) + ".";
  f.norm(b.norm_attn, p + "norm_attn", P);
  f.linear(b.q, p + "cross_attn_q", P, P);
  f.linear(b.k, p + "cross_attn_k", P, P);
  f.linear(b.v, p + "cross_attn_v", P, P);
  f.linear(b.out, p + "cross_attn_o", P, P);
  f.norm(b.norm_ffn, p + "norm_ffn", P);
  f.linear(b.fc1, p + "ffn_fc1", P, Pm);
  f.linear(b.fc2, p + "ffn_fc2", Pm, P);
}

}  // namespace

transcribe_status build_granite_nar_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Finder f(ctx, kFamily);
  const int64_t H = hp.enc_hidden, P = hp.prj_hidden, L = hp.prj_num_encoder_layers, De = hp.prj_encoder_dim;
  granite::find_encoder(f, hp, kEncBlockNames, w);
  if (hp.enc_bpe_output_dim > 0) f.linear(w.ctc_bpe, "enc.ctc_bpe", H, hp.enc_bpe_output_dim);
  f.linear(w.layer_projector, "prj.layer_projector", De * L, P);
  f.norm(w.out_norm, "prj.out_norm", P);
  f.linear(w.out_linear, "prj.out_linear", P, hp.prj_llm_dim);
  const int64_t qw = hp.prj_downsample_rate > 0 ? hp.prj_block_size / hp.prj_downsample_rate : 0;
  f.get(w.query, "prj.query", embedding_types(), {P, qw, 1});
  f.get(w.window_positions, "prj.window_positions", embedding_types(), {P, hp.prj_block_size, 1});
  w.prj_layer_norm.assign(static_cast<size_t>(std::max<int64_t>(L, 0)), {});
  for (int i = 0; i < L && f.ok(); ++i) {
    f.norm(w.prj_layer_norm[static_cast<size_t>(i)], "prj.layer_norms." + std::to_string(i), De);
  }
  w.proj_blocks.assign(static_cast<size_t>(std::max(hp.prj_n_layers, 0)), {});
  for (int l = 0; l < hp.prj_n_layers && f.ok(); ++l) {
    find_proj_block(f, hp, l, w.proj_blocks[static_cast<size_t>(l)]);
  }
  audio_lm::find_decoder(f, ctx, hp.lm, {.layers = {.mismatch_what = nullptr}}, kFamily, w.decoder);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// ---- model and session ----

namespace {

transcribe_status load_into(GraniteNarModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  if (auto s = audio_lm::begin_load(m, loader, arch, kDefaultVariant, {.features = 0x08})) return s;
  GraniteNarHParams& h = m.hparams;
  if (auto s = read_granite_nar_hparams(loader.gguf, h)) return s;
  h.dec_bos_id = m.vocab.bos_id();
  h.dec_eos_id = m.vocab.eos_id();
  if (h.dec_eos_id < 0) return fail("granite_nar: tokenizer has no eos_token_id");
  if (static_cast<int64_t>(m.vocab.size()) != h.lm.vocab) {
    return fail("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", static_cast<int>(m.vocab.size()),
                h.lm.vocab);
  }
  m.caps.max_audio_ms = granite_nar_max_audio_ms(h);
  granite::set_windowed_budget(m, h, h.lm, h.prj_block_size, h.prj_downsample_rate, 0, kTextReserve);

  if (auto s = audio_lm::load_mel_frontend(loader, h, kFamily, m.frontend)) return s;

  if (auto s = load_common::load_weights(
          loader, params, kFamily, m, [&](ggml_context* ctx) { return build_granite_nar_weights(ctx, h, m.weights); }))
    return s;
  if (auto s = granite::fuse_batch_norms(m, h, m.weights, kFamily)) return s;
  m.load_time_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

constexpr causal_lm::SessionSetup kSession{.family = kFamily, .enc_flash = false, .dec_flash = false};
using Entry = audio_lm::Entries<GraniteNarModel, GraniteNarSession, &load_into, kSession, arch>;

}  // namespace

const Arch arch{"granite_speech_nar", &Entry::load, &Entry::init_context, &run, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::granite_nar
