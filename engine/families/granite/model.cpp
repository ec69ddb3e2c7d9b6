#include "engine/families/granite/model.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "engine/core/family_load.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "gguf.h"

namespace transcribe::granite {

using audio_lm::fail;

namespace {

std::string key(const char* tail) { return std::string("stt.granite.") + tail; }

transcribe_status validate(const GraniteHParams& h) {
  if (auto s = audio_lm::check_positive(kFamily, "encoder",
                                       {h.enc_n_layers, h.enc_hidden, h.enc_n_heads, h.enc_head_dim, h.enc_input_dim,
                                        h.enc_output_dim, h.enc_feedforward_mult, h.enc_conv_kernel_size,
                                        h.enc_conv_expansion, h.enc_max_pos_emb, h.enc_context_size})) {
    return s;
  }
  if (int64_t{h.enc_hidden} != int64_t{h.enc_n_heads} * h.enc_head_dim) {
    return fail("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", h.enc_n_heads, h.enc_head_dim,
                h.enc_hidden);
  }
  if (h.enc_context_size > h.enc_max_pos_emb) {
    return fail("granite: context_size (%d) > max_pos_emb (%d)", h.enc_context_size, h.enc_max_pos_emb);
  }
  const int n_cat = static_cast<int>(h.enc_cat_hidden_layers.size());
  const int64_t cat_width = int64_t{h.enc_hidden} * (1 + n_cat);
  if (h.prj_encoder_hidden_size != cat_width) {
    return fail(
        "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) = %lld",
        h.prj_encoder_hidden_size, h.enc_hidden, n_cat, static_cast<long long>(cat_width));
  }
  for (int32_t e : h.enc_cat_hidden_layers) {
    if (static_cast<uint32_t>(e) >= static_cast<uint32_t>(h.enc_n_layers)) {
      return fail("granite: cat_hidden_layers entry %d out of range [0, %d)", e, h.enc_n_layers);
    }
  }
  // Entries count finished layers from 1, and each layer is captured once: an entry 0 or
  // a repeated one would leave the projector input narrower than its weights.
  std::set<int32_t> seen;
  for (int32_t e : h.enc_cat_hidden_layers) {
    if (e == 0) return fail("granite: cat_hidden_layers entry 0 names no finished layer");
    if (!seen.insert(e).second) return fail("granite: cat_hidden_layers entry %d is listed twice", e);
  }
  if (auto s = audio_lm::check_positive(kFamily, "projector",
                                       {h.prj_n_layers, h.prj_hidden, h.prj_intermediate, h.prj_n_heads})) {
    return s;
  }
  if (auto s = audio_lm::check_divisible(kFamily, "projector hidden", h.prj_hidden, "n_heads", h.prj_n_heads)) return s;
  using audio_lm::check_one_of;
  if (auto s = check_one_of(kFamily, "projector hidden_act", h.prj_hidden_act, {"gelu"}, "gelu")) return s;
  if (auto s = check_one_of(kFamily, "projector position_embedding_type", h.prj_position_embedding_type, {"absolute"},
                            "absolute")) {
    return s;
  }
  if (auto s = audio_lm::check_lm_shape(kFamily, h.lm, "dec n_heads")) return s;
  if (int64_t{h.lm.hidden} != int64_t{h.lm.n_heads} * h.lm.head_dim) {
    return fail("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", h.lm.n_heads, h.lm.head_dim, h.lm.hidden);
  }
  if (auto s = check_one_of(kFamily, "decoder hidden_act", h.dec_hidden_act, {"silu", "swish"}, "silu/swish")) return s;
  if (!(h.dec_embedding_multiplier > 0) || !(h.dec_logits_scaling > 0) || !(h.dec_attention_multiplier > 0) ||
      !(h.dec_residual_multiplier > 0)) {
    return fail("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                static_cast<double>(h.dec_embedding_multiplier), static_cast<double>(h.dec_logits_scaling),
                static_cast<double>(h.dec_attention_multiplier), static_cast<double>(h.dec_residual_multiplier));
  }
  if (auto s = check_one_of(kFamily, "frontend type", h.fe_type, {"mel"})) return s;
  if (auto s = check_one_of(kFamily, "frontend normalize", h.fe_normalize, {"per_utterance"}, "\"per_utterance\"")) {
    return s;
  }
  if (auto s = check_one_of(kFamily, "frontend mel_norm", h.mel_norm, {"htk"}, "\"htk\"")) return s;
  // What the graphs need and the checks above leave open: without these a mismatched
  // file ends in a ggml assertion or fails every run.
  if (int64_t{h.enc_input_dim} != 2 * int64_t{h.fe_num_mels}) {
    return fail("granite: encoder input_dim (%d) != 2 * num_mels (%d)", h.enc_input_dim, h.fe_num_mels);
  }
  if (h.enc_conv_kernel_size % 2 == 0) {
    return fail("granite: conv_kernel_size (%d) must be odd", h.enc_conv_kernel_size);
  }
  const int32_t q = queries_per_window(h);
  if (h.window_size < 1 || h.downsample_rate < 1 || h.window_size % h.downsample_rate != 0 || q < 1 || q % 3 != 0) {
    return fail("granite: window_size (%d) / downsample_rate (%d) must be a positive multiple of 3", h.window_size,
                h.downsample_rate);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_granite_hparams(const gguf_context* ctx, GraniteHParams& h) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  KvReader r(ctx, kFamily);
  r.opt_str("stt.variant", "", h.variant);
  read_encoder_hparams(r, "stt.granite.", h);
  if (!r.ok()) return r.status();
  h.enc_cat_hidden_layers.clear();
  if (read_int32_array_kv(ctx, key("encoder.cat_hidden_layers").c_str(), h.enc_cat_hidden_layers) ==
      kv_wrong_type) {
    return fail("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
  }
  r.u32(key("projector.n_layers"), h.prj_n_layers);
  r.u32(key("projector.hidden"), h.prj_hidden);
  r.u32(key("projector.intermediate"), h.prj_intermediate);
  r.u32(key("projector.n_heads"), h.prj_n_heads);
  r.u32(key("projector.encoder_hidden_size"), h.prj_encoder_hidden_size);
  r.u32(key("projector.cross_attn_frequency"), h.prj_cross_attn_frequency);
  r.str(key("projector.hidden_act"), h.prj_hidden_act);
  r.f32(key("projector.layer_norm_eps"), h.prj_layer_norm_eps);
  r.u32(key("projector.max_pos_emb"), h.prj_max_pos_emb);
  r.str(key("projector.position_embedding_type"), h.prj_position_embedding_type);
  audio_lm::read_lm_shape(r, {key("decoder.")}, h.lm);
  r.str(key("decoder.hidden_act"), h.dec_hidden_act);
  r.flag(key("decoder.tie_word_embeddings"), h.tie_word_embeddings, false);
  read_lm_multipliers(r, key("decoder."), h);
  r.u32(key("audio_token_id"), h.audio_token_id);
  r.u32(key("downsample_rate"), h.downsample_rate);
  r.u32(key("window_size"), h.window_size);
  audio_lm::read_mel_keys(r, h, "htk");
  if (!r.ok()) return r.status();
  return validate(h);
}

int32_t queries_per_window(int32_t window, int32_t downsample) {
  if (window > 0 && downsample > 0 && window >= downsample) return window / downsample;
  if (downsample <= 0 && window > 0) return 3;
  return 0;
}

int32_t queries_per_window(const GraniteHParams& hp) {
  return queries_per_window(hp.window_size, hp.downsample_rate);
}

int64_t windowed_max_audio_ms(const FrontendKeys& fe, const audio_lm::LmShape& lm, int32_t window, int32_t downsample,
                              int32_t reserved) {
  const int32_t q = queries_per_window(window, downsample);
  if (q < 1 || fe.fe_hop_length < 1 || fe.fe_sample_rate < 1 || lm.max_positions <= reserved) return 0;
  const uint64_t windows = static_cast<uint64_t>(lm.max_positions - reserved) / static_cast<uint64_t>(q);
  return static_cast<int64_t>(static_cast<uint64_t>(window) * static_cast<uint64_t>(fe.fe_hop_length) * windows *
                              2000u / static_cast<uint64_t>(fe.fe_sample_rate));
}

void set_windowed_budget(transcribe_model& m, const FrontendKeys& fe, const audio_lm::LmShape& lm, int32_t window,
                         int32_t downsample, int32_t prompt, int32_t output) {
  const int32_t q = queries_per_window(window, downsample);
  if (q < 1 || fe.fe_hop_length < 1 || fe.fe_sample_rate < 1 || lm.max_positions < 1) return;
  audio_lm::set_context_budget(m, lm, prompt, output,
                               (2.0 * static_cast<double>(window) / q) * fe.fe_hop_length * 1000.0 / fe.fe_sample_rate);
}

int64_t granite_max_audio_ms(const GraniteHParams& hp) {
  return windowed_max_audio_ms(hp, hp.lm, hp.window_size, hp.downsample_rate, kPromptOverhead + kOutputBudget);
}

// ---- weights ----

using weights::Finder;

const EncBlockNames kEncBlockNames{'.'};

void read_encoder_hparams(KvReader& r, const std::string& prefix, EncoderHParams& h) {
  const std::string p = prefix + "encoder.";
  r.u32(p + "n_layers", h.enc_n_layers);
  r.u32(p + "hidden", h.enc_hidden);
  r.u32(p + "n_heads", h.enc_n_heads);
  r.u32(p + "head_dim", h.enc_head_dim);
  r.u32(p + "input_dim", h.enc_input_dim);
  r.u32(p + "output_dim", h.enc_output_dim);
  r.u32(p + "feedforward_mult", h.enc_feedforward_mult);
  r.u32(p + "conv_kernel_size", h.enc_conv_kernel_size);
  r.u32(p + "conv_expansion", h.enc_conv_expansion);
  r.u32(p + "max_pos_emb", h.enc_max_pos_emb);
  r.u32(p + "context_size", h.enc_context_size);
}

void read_lm_multipliers(KvReader& r, const std::string& prefix, LmMultipliers& m) {
  r.f32(prefix + "embedding_multiplier", m.dec_embedding_multiplier);
  r.f32(prefix + "logits_scaling", m.dec_logits_scaling);
  r.f32(prefix + "attention_multiplier", m.dec_attention_multiplier);
  r.f32(prefix + "residual_multiplier", m.dec_residual_multiplier);
}

namespace {

// Sizes of one conformer layer: width, attention width, feed-forward width, convolution
// channels, kernel, head width and relative-position rows.
struct EncBlockDims {
  int64_t hidden, attn, ff, conv, kernel, head_dim, rel_rows;
};

void find_enc_block(Finder& f, int l, const EncBlockNames& n, const EncBlockDims& d, GraniteEncBlock& b) {
  const std::string p = "enc.blocks." + std::to_string(l) + ".";
  auto name = [&](const std::string& part, const char* tail) { return p + part + tail; };
  f.norm(b.norm_ff1, p + "norm_ff1", d.hidden);
  f.linear(b.ff1_up, p + n("ff1", "up"), d.hidden, d.ff);
  f.linear(b.ff1_down, p + n("ff1", "down"), d.ff, d.hidden);
  f.norm(b.attn.norm, p + "norm_attn", d.hidden);
  f.get(b.attn.q_w, name(n("attn", "q"), ".weight"), weights::matrix_types(), {d.hidden, d.attn});
  f.get(b.attn.kv_w, name(n("attn", "kv"), ".weight"), weights::matrix_types(), {d.hidden, 2 * d.attn});
  f.linear(b.attn.out, p + n("attn", "out"), d.attn, d.hidden);
  f.get(b.attn.rel_pos, name(n("attn", "rel_pos_emb"), ".weight"), weights::matrix_types(),
        {d.head_dim, d.rel_rows});
  f.norm(b.norm_conv, p + "norm_conv", d.hidden);
  f.get(b.pw1.w, name(n("conv", "pointwise1"), ".weight"), weights::conv_types(), {1, d.hidden, 2 * d.conv});
  f.vec(b.pw1.b, name(n("conv", "pointwise1"), ".bias"), 2 * d.conv);
  f.get(b.dw_w, name(n("conv", "depthwise"), ".weight"), weights::conv_types(), {d.kernel, 1, d.conv});
  f.norm(b.bn, p + n("conv", "bn"), d.conv);
  f.vec(b.bn_mean, name(n("conv", "bn"), ".running_mean"), d.conv);
  f.vec(b.bn_var, name(n("conv", "bn"), ".running_var"), d.conv);
  f.get(b.pw2.w, name(n("conv", "pointwise2"), ".weight"), weights::conv_types(), {1, d.conv, d.hidden});
  f.vec(b.pw2.b, name(n("conv", "pointwise2"), ".bias"), d.hidden);
  f.norm(b.norm_ff2, p + "norm_ff2", d.hidden);
  f.linear(b.ff2_up, p + n("ff2", "up"), d.hidden, d.ff);
  f.linear(b.ff2_down, p + n("ff2", "down"), d.ff, d.hidden);
  f.norm(b.norm_post, p + "norm_post", d.hidden);
}

}  // namespace

void find_encoder(Finder& f, const EncoderHParams& h, const EncBlockNames& names, EncoderWeights& w) {
  const int64_t H = h.enc_hidden;
  f.linear(w.input_linear, "enc.input_linear", h.enc_input_dim, H);
  f.linear(w.ctc_proj, "enc.ctc_proj", H, h.enc_output_dim);
  f.linear(w.ctc_bypass, "enc.ctc_bypass", h.enc_output_dim, H);
  w.enc_blocks.assign(static_cast<size_t>(std::max(h.enc_n_layers, 0)), {});
  const EncBlockDims dims{H,
                          int64_t{h.enc_n_heads} * h.enc_head_dim,
                          H * h.enc_feedforward_mult,
                          H * h.enc_conv_expansion,
                          h.enc_conv_kernel_size,
                          h.enc_head_dim,
                          2 * int64_t{h.enc_max_pos_emb} + 1};
  for (int l = 0; l < h.enc_n_layers && f.ok(); ++l) {
    find_enc_block(f, l, names, dims, w.enc_blocks[static_cast<size_t>(l)]);
  }
}

transcribe_status fuse_batch_norms(audio_lm::ModelBase& m, const EncoderHParams& h, EncoderWeights& w,
                                   const char* family) {
  std::vector<load_common::BatchNormSlot> slots;
  for (GraniteEncBlock& b : w.enc_blocks) {
    slots.push_back({b.bn.w, b.bn.b, b.bn_mean, b.bn_var, &b.bn_scale, &b.bn_shift});
  }
  load_common::FoldFailure failed = load_common::FoldFailure::None;
  const int64_t conv = int64_t{h.enc_hidden} * h.enc_conv_expansion;
  if (load_common::fold_batch_norms(m.plan, slots, conv, &m.bn_ctx, &m.bn_buffer, &failed) != TRANSCRIBE_OK)
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: BatchNorm-fusion %s allocation failed — out of memory.", family,
                     failed == load_common::FoldFailure::Buffer ? "buffer" : "context");
  return TRANSCRIBE_OK;
}

namespace {

// "<p><attn>.q", ".k", ".v" and ".out", the keys and values `kv` wide, then the norm
// "<p>norm_<attn>".
void find_qformer_attn(Finder& f, const std::string& p, const char* attn, int64_t width, int64_t kv, QFormerAttn& a) {
  const std::string n = p + attn;
  f.linear(a.q, n + ".q", width, width);
  f.linear(a.k, n + ".k", kv, width);
  f.linear(a.v, n + ".v", kv, width);
  f.linear(a.out, n + ".out", width, width);
  f.norm(a.norm, p + "norm_" + attn, width);
}

void find_proj_block(Finder& f, const GraniteHParams& hp, int l, GraniteProjBlock& b) {
  const int64_t Q = hp.prj_hidden, E = hp.prj_encoder_hidden_size, I = hp.prj_intermediate;
  const std::string p = "proj.qformer.blocks." + std::to_string(l) + ".";
  find_qformer_attn(f, p, "self_attn", Q, Q, b.self_attn);
  find_qformer_attn(f, p, "cross_attn", Q, E, b.cross_attn);
  f.linear(b.ffn_up, p + "ffn.up", Q, I);
  f.linear(b.ffn_down, p + "ffn.down", I, Q);
  f.norm(b.norm_ffn, p + "norm_ffn", Q);
}

}  // namespace

transcribe_status build_granite_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Finder f(ctx, kFamily);
  const int64_t Q = hp.prj_hidden, D = hp.lm.hidden;
  find_encoder(f, hp, kEncBlockNames, w);
  f.get(w.proj_query, "proj.query", weights::matrix_types(), {Q, 3, 1});
  f.linear(w.proj_linear, "proj.linear", Q, D);
  f.norm(w.proj_norm, "proj.qformer.final_norm", Q);
  w.proj_blocks.assign(static_cast<size_t>(std::max(hp.prj_n_layers, 0)), {});
  for (int l = 0; l < hp.prj_n_layers && f.ok(); ++l) {
    find_proj_block(f, hp, l, w.proj_blocks[static_cast<size_t>(l)]);
  }
  audio_lm::find_decoder(f, ctx, hp.lm, {.layers = {.mismatch_what = "dec layer"}}, kFamily, w.decoder,
                         !hp.tie_word_embeddings);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat) {
  for (auto [piece, slot] : {std::pair{"<|audio|>", &chat.audio}, std::pair{"<|end_of_text|>", &chat.end_of_text},
                             std::pair{"<|pad|>", &chat.pad}}) {
    *slot = tok.find(piece);
    if (*slot < 0) return fail("granite: tokenizer missing required piece \"%s\"", piece);
  }
  chat.start_of_role = tok.find("<|start_of_role|>");
  chat.end_of_role = tok.find("<|end_of_role|>");
  return TRANSCRIBE_OK;
}

// ---- model and session ----

namespace {

transcribe_status load_into(GraniteModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  if (auto s = audio_lm::begin_load(m, loader, arch, kDefaultVariant,
                                    {.max_timestamp_kind = 3, .translate = true, .features = 0x08})) {
    return s;
  }
  bool words = false;
  if (auto s = read_optional_bool_kv(loader.gguf, "stt.capability.word_timestamps", kFamily, false, words)) return s;
  if (!words) m.caps.max_timestamp_kind = 0;
  // A template of the wrong type is only reported: the plain prompt form is used then.
  if (read_optional_string_kv(loader.gguf, "tokenizer.chat_template", kFamily, "", m.chat_template)) {
    m.chat_template.clear();
  }
  if (auto s = resolve_chat_tokens(m.vocab, m.chat)) return s;
  GraniteHParams& hp = m.hparams;
  if (auto s = read_granite_hparams(loader.gguf, hp)) return s;
  m.caps.max_audio_ms = granite_max_audio_ms(hp);
  set_windowed_budget(m, hp, hp.lm, hp.window_size, hp.downsample_rate, kPromptOverhead, kOutputBudget);
  hp.pad_token_id = m.chat.pad;
  if (auto s = audio_lm::check_vocab(m, hp.lm.vocab, kFamily, hp.n_vocab, hp.bos_token_id, hp.eos_token_id)) return s;

  if (auto s = audio_lm::load_mel_frontend(loader, hp, kFamily, m.frontend)) return s;

  return audio_lm::finish_load(m, loader, params, kFamily, t0, &build_granite_weights,
                               [&] { return fuse_batch_norms(m, hp, m.weights, kFamily); });
}

constexpr causal_lm::SessionSetup kSession{.family = kFamily, .enc_flash = false, .dec_flash = true};
using Entry = audio_lm::Entries<GraniteModel, GraniteSession, &load_into, kSession, arch>;

}  // namespace

const Arch arch{"granite_speech", &Entry::load, &Entry::init_context, &run, &run_batch, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace transcribe::granite
