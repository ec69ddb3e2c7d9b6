#include "engine/families/moonshine/model.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/family_entries.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/transcribe_debug.h"
#include "gguf.h"

namespace transcribe::moonshine {

// ---- derived widths ----

namespace {

// head_dim × factor in single precision, truncated, lowest bit cleared.
int32_t rotary_dims(int32_t head_dim, float partial_rotary_factor) {
  const float r = static_cast<float>(head_dim) * partial_rotary_factor;
  return static_cast<int32_t>(r) & ~1;
}

}  // namespace

int32_t padded_width(int32_t head_dim, int32_t multiple) {
  if (multiple <= 0 || head_dim <= 0) return head_dim;
  return (head_dim + multiple - 1) / multiple * multiple;
}

HeadDims head_dims(int32_t d_model, int32_t n_heads, int32_t pad_multiple, float partial_rotary_factor) {
  HeadDims h;
  h.head_dim = n_heads > 0 ? d_model / n_heads : 0;
  h.padded_head_dim = padded_width(h.head_dim, pad_multiple);
  h.rot_dims = rotary_dims(h.head_dim, partial_rotary_factor);
  return h;
}

// ---- key-values ----

void read_stack_keys(KvReader& r, const std::string& p, StackHParams& s, bool with_head_dim) {
  load_common::read_stack_keys(r, p, s);
  r.opt_u32((p + "n_kv_heads").c_str(), s.n_heads, s.n_kv_heads);
  if (with_head_dim) r.u32((p + "head_dim").c_str(), s.head_dim);
}

void read_token_and_rotary_keys(KvReader& r, const std::string& p, SharedHParams& h, float rotary_default) {
  r.token((p + "bos_token_id").c_str(), h.bos_token_id);
  r.token((p + "eos_token_id").c_str(), h.eos_token_id);
  r.token((p + "pad_token_id").c_str(), h.pad_token_id);
  r.token((p + "decoder_start_token_id").c_str(), h.decoder_start_token_id);
  r.opt_f32((p + "partial_rotary_factor").c_str(), rotary_default, h.partial_rotary_factor);
  r.opt_f32((p + "rope_theta").c_str(), 10000.0f, h.rope_theta);
  r.flag((p + "attention_bias").c_str(), h.attention_bias, false);
  r.opt_u32((p + "pad_head_dim_to_multiple_of").c_str(), 0, h.pad_head_dim_to_multiple_of);
}

void read_frontend_and_capability_keys(KvReader& r, SharedHParams& h) {
  r.str("stt.frontend.type", h.frontend_type);
  r.u32("stt.frontend.sample_rate", h.sample_rate);
  r.flag("stt.capability.lang_detect", h.cap_lang_detect, false);
  r.flag("stt.capability.translate", h.cap_translate, false);
  r.flag("stt.capability.timestamps", h.cap_timestamps, false);
}

transcribe_status check_shared_hparams(const SharedHParams& h, const char* family) {
  if (h.enc.activation != "gelu") {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: only \"gelu\" encoder activation is supported (got \"%s\")", family,
            h.enc.activation.c_str());
  } else if (h.dec.activation != "silu") {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: only \"silu\" decoder activation is supported (got \"%s\")", family,
            h.dec.activation.c_str());
  } else if (!(h.partial_rotary_factor > 0.0f && h.partial_rotary_factor <= 1.0f)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid partial_rotary_factor=%g (expected (0, 1])", family,
            static_cast<double>(h.partial_rotary_factor));
  } else if (h.frontend_type != "raw") {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: unsupported frontend type \"%s\" (only \"raw\")", family,
            h.frontend_type.c_str());
  } else if (h.sample_rate != 16000) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: unsupported sample_rate=%d (only 16000 Hz)", family, h.sample_rate);
  } else if (h.bos_token_id < 0 || h.eos_token_id < 0 || h.pad_token_id < 0 || h.decoder_start_token_id < 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: special token IDs must be set", family);
  } else if (h.decoder_start_token_id >= h.vocab_size || h.eos_token_id >= h.vocab_size) {
    // The first step embeds the start token and the lockstep batch feeds finished
    // utterances the end-of-stream id: both must be rows of the token table.
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s: decoder_start_token_id (%d) and eos_token_id (%d) must be below vocab_size (%d)", family,
            h.decoder_start_token_id, h.eos_token_id, h.vocab_size);
  } else {
    return TRANSCRIBE_OK;
  }
  return TRANSCRIBE_ERR_GGUF;
}

namespace {

using load_common::fail;

transcribe_status check_hparams(const MoonshineHParams& h) {
  const bool table_positive = h.max_position_embeddings >= 1 && h.vocab_size >= 1;
  const transcribe_status stacks = load_common::check_stacks(kFamily, h.enc, true, h.dec, table_positive);
  if (stacks != TRANSCRIBE_OK) return stacks;
  if (!h.tie_word_embeddings) {
    return fail(
        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
  }
  if (h.attention_bias) {
    return fail("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  }
  if (h.conv_channels.size() != 3 || h.conv_kernel_sizes.size() != 3 || h.conv_strides.size() != 3) {
    return fail("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                h.conv_channels.size(), h.conv_kernel_sizes.size(), h.conv_strides.size());
  }
  const auto& c = h.conv_channels;
  if (c[0] != h.enc.d_model || c[2] != c[0]) {
    return fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1], c[2],
                h.enc.d_model);
  }
  // A kernel or stride below 1 is no convolution; refusing it here keeps the frame
  // count and the convolutions of every later run well defined.
  const auto& k = h.conv_kernel_sizes;
  const auto& s = h.conv_strides;
  if (k[0] < 1 || k[1] < 1 || k[2] < 1 || s[0] < 1 || s[1] < 1 || s[2] < 1) {
    return fail(
        "moonshine: conv stem kernel sizes and strides must be positive (kernel_sizes=[%d, %d, %d], "
        "strides=[%d, %d, %d])",
        k[0], k[1], k[2], s[0], s[1], s[2]);
  }
  if (h.groupnorm_num_groups != 1) {
    return fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", h.groupnorm_num_groups);
  }
  return check_shared_hparams(h, "moonshine");
}

// Every key is read before any check, so the first failing key is the one reported.
transcribe_status read_keys(const gguf_context* /*ctx*/, KvReader& r, MoonshineHParams& h) {
  read_stack_keys(r, "stt.moonshine.encoder.", h.enc, false);
  read_stack_keys(r, "stt.moonshine.decoder.", h.dec, false);
  r.u32("stt.moonshine.decoder.vocab_size", h.vocab_size);
  r.u32("stt.moonshine.decoder.max_position_embeddings", h.max_position_embeddings);
  r.flag("stt.moonshine.decoder.tie_word_embeddings", h.tie_word_embeddings);
  read_token_and_rotary_keys(r, "stt.moonshine.", h, 0.9f);
  r.int_array("stt.moonshine.conv_stem.channels", h.conv_channels);
  r.int_array("stt.moonshine.conv_stem.kernel_sizes", h.conv_kernel_sizes);
  r.int_array("stt.moonshine.conv_stem.strides", h.conv_strides);
  r.opt_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 1, h.groupnorm_num_groups);
  r.opt_f32("stt.moonshine.conv_stem.groupnorm_eps", 1e-5f, h.groupnorm_eps);
  read_frontend_and_capability_keys(r, h);
  if (!r.ok()) return TRANSCRIBE_ERR_GGUF;
  return check_hparams(h) != TRANSCRIBE_OK ? TRANSCRIBE_ERR_GGUF : TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_moonshine_hparams(const gguf_context* ctx, MoonshineHParams& hp) {
  return load_common::read_hparams(ctx, kFamily, hp, &read_keys);
}

// ---- weights ----

namespace {

using weights::conv_types;
const std::vector<ggml_type>& norm_types() {
  return weights::f32_types();
}
const std::vector<ggml_type>& linear_types() {
  return weights::matrix_types();
}

// An attention sub-layer: its pre-norm `norm` ("<norm>.weight") and its projections
// "<proj>q.weight" ... "<proj>out.weight", from width d to the attention's width a and
// back.
void find_attention(weights::Finder& find, MoonshineAttention& at, const std::string& norm, const std::string& proj,
                    int64_t d, int64_t a) {
  find.get(at.norm, norm + ".weight", norm_types(), {d});
  for (auto [slot, what] : {std::pair{&at.q, "q"}, std::pair{&at.k, "k"}, std::pair{&at.v, "v"}}) {
    find.get(*slot, proj + what + ".weight", linear_types(), {d, a});
  }
  find.get(at.out, proj + "out.weight", linear_types(), {a, d});
}

}  // namespace

void find_encoder_block(weights::Finder& find, MoonshineEncBlock& b, int l, int64_t d, int64_t a, int64_t ffn) {
  const std::string p = "enc.blocks." + std::to_string(l) + ".";
  find_attention(find, b.attn, p + "norm_attn", p + "attn.", d, a);
  find.get(b.norm_ffn, p + "norm_ffn.weight", norm_types(), {d});
  find.linear(b.fc1, p + "ffn.fc1", d, ffn);
  find.linear(b.fc2, p + "ffn.fc2", ffn, d);
}

void find_decoder(weights::Finder& find, const StackHParams& dec, int64_t vocab_size, bool separate_head,
                  MoonshineWeights& w) {
  const int64_t d = dec.d_model, f = dec.ffn_dim;
  find.get(w.token_embd, "dec.token_embd.weight", linear_types(), {d, vocab_size});
  find.get(w.dec_final_norm, "dec.final_norm.weight", norm_types(), {d});
  if (separate_head) find.get(w.lm_head, "dec.lm_head.weight", linear_types(), {d, vocab_size});
  w.dec.assign(static_cast<size_t>(dec.n_layers), {});
  for (int l = 0; l < dec.n_layers; ++l) {
    MoonshineDecBlock& b = w.dec[static_cast<size_t>(l)];
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    find_attention(find, b.self, p + "norm_self", p + "self_attn.", d, d);
    find_attention(find, b.cross, p + "norm_cross", p + "cross_attn.", d, d);
    find.get(b.norm_ffn, p + "norm_ffn.weight", norm_types(), {d});
    find.linear(b.fc1, p + "ffn.fc1", d, 2 * f);
    find.linear(b.fc2, p + "ffn.fc2", f, d);
  }
}

transcribe_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  weights::Finder find(ctx, kFamily);
  const auto& ch = hp.conv_channels;
  const auto& ks = hp.conv_kernel_sizes;
  const int64_t d = hp.enc.d_model;
  find.get(w.conv0_w, "enc.conv.0.weight", conv_types(), {ks[0], 1, ch[0]});
  find.get(w.conv1.w, "enc.conv.1.weight", conv_types(), {ks[1], ch[0], ch[1]});
  find.vec(w.conv1.b, "enc.conv.1.bias", ch[1]);
  find.get(w.conv2.w, "enc.conv.2.weight", conv_types(), {ks[2], ch[1], ch[2]});
  find.vec(w.conv2.b, "enc.conv.2.bias", ch[2]);
  find.norm(w.norm, "enc.conv.norm", d);
  find.get(w.enc_final_norm, "enc.final_norm.weight", norm_types(), {d});
  w.enc.assign(static_cast<size_t>(hp.enc.n_layers), {});
  for (int l = 0; l < hp.enc.n_layers; ++l) {
    find_encoder_block(find, w.enc[static_cast<size_t>(l)], l, d, d, hp.enc.ffn_dim);
  }
  find_decoder(find, hp.dec, hp.vocab_size, false, w);
  return find.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// ---- cache ----

void MoonshineKvCache::free() {
  release();
  n_cross = 0;
}

bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
  return kv_cache_init_batched(cache, backend, n_ctx, n_cross, d_model, n_layers, 1, type);
}

bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type) {
  cache.free();
  const int64_t row = int64_t{n_layers} * d_model * std::max(n_batch, 1);
  if (!cache.alloc(backend, row * n_ctx, row * n_cross, type, "moonshine kv_cache")) return false;
  cache.n_ctx = n_ctx;
  cache.n_cross = n_cross;
  cache.n_batch = std::max(n_batch, 1);
  return true;
}

// ---- model and session ----

transcribe_status load_steps(GgmlModel& m, Loader& loader, const transcribe_model_load_params* params,
                             const Arch& family_arch, const char* default_variant,
                             const std::function<transcribe_status()>& read_hparams,
                             const std::function<transcribe_status(ggml_context*)>& build_weights) {
  const int64_t t0 = ggml_time_us();
  m.caps.native_sample_rate = 16000;
  m.caps.supports_translate = 0;
  m.caps.max_timestamp_kind = 0;
  m.features |= 8;
  if (auto s = load_common::begin_load(m, m.vocab, loader, family_arch, default_variant)) return s;
  if (read_hparams() != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
  if (auto s = load_common::load_weights(loader, params, family_arch.name, m, [&](ggml_context* ctx) {
        return build_weights(ctx) != TRANSCRIBE_OK ? TRANSCRIBE_ERR_GGUF : TRANSCRIBE_OK;
      }))
    return s;
  m.load_time_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

DecoderSession::~DecoderSession() {
  cache.free();
}

const MoonshineModel* model_of(const transcribe_session* session) { return model_as<MoonshineModel>(session, arch); }

bool ensure_compute_ctx(DecoderSession& s, size_t bytes) {
  return renew_graph_ctx(s.compute_ctx, bytes);
}

void choose_flash(DecoderSession& s, bool decoder_flash) {
  s.flash_enc = true;
  s.flash_dec = decoder_flash;
  flash::apply_env_overrides(s.flash_enc, s.flash_dec);
}

ggml_backend_sched_t ensure_sched(MoonshineSession& s) {
  return session_sched(s, model_of(&s));
}

bool uses_gpu_paths(const MoonshineSession& s) {
  if (s.gpu_paths) return true;
  const auto* m = model_of(&s);
  return m != nullptr && is_gpu_kind(m->plan.primary_kind) && !debug::enabled();
}

namespace {

transcribe_status load_into(MoonshineModel& m, Loader& loader, const transcribe_model_load_params* params) {
  return load_steps(
      m, loader, params, arch, kFamily,
      [&] {
        if (read_moonshine_hparams(loader.gguf, m.hp) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
        m.caps.max_audio_ms = m.hp.max_position_embeddings < 1 ? 0 : int64_t{m.hp.max_position_embeddings} * 250;
        return TRANSCRIBE_OK;
      },
      [&](ggml_context* ctx) { return build_moonshine_weights(ctx, m.hp, m.w); });
}

transcribe_status setup_session(MoonshineSession& s, const MoonshineModel& m, const transcribe_session_params*) {
  choose_flash(s, m.plan.primary_kind != kind_metal);
  return TRANSCRIBE_OK;
}

using Entries = FamilyEntries<MoonshineModel, MoonshineSession, &load_into, arch, &setup_session>;

}  // namespace

const Arch arch = Entries::offline_record(kFamily, &run, &run_batch);

}  // namespace transcribe::moonshine
