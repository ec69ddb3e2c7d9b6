#include "engine/families/canary_qwen/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/core/f32_copy.h"
#include "engine/core/family_load.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/host_pages.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/audio_lm_entries.h"
#include "gguf.h"

namespace transcribe::canary_qwen {

using audio_lm::fail;

namespace {

std::string key(const char* tail) { return std::string("stt.canary_qwen.") + tail; }

transcribe_status validate(const CanaryQwenHParams& h) {
  if (h.lm.n_kv_heads <= 0 || h.lm.n_heads % h.lm.n_kv_heads != 0) {
    return fail("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kFamily, h.lm.n_heads,
                h.lm.n_kv_heads);
  }
  const int32_t width = h.lm.n_heads * h.lm.head_dim;
  if (width != h.lm.hidden) {
    return fail("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kFamily, h.lm.n_heads, h.lm.head_dim,
                h.lm.hidden);
  }
  if (h.proj_output_dim != width) {
    return fail("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
                kFamily, h.proj_output_dim, width);
  }
  if (h.audio_locator_id < 0) return fail("%s: audio_locator_id must be >= 0", kFamily);
  if (h.subsampling_factor != 8 || h.fe_num_mels != 128) {
    return fail("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kFamily, h.subsampling_factor,
                h.fe_num_mels);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_keys(const gguf_context* ctx, KvReader& r, CanaryQwenHParams& h) {
  conformer::read_encoder_keys(r, key("encoder.").c_str(), h);
  if (!r.ok()) return r.status();
  // Absent (the reader logs it): the projection is as wide as the decoder.
  if (read_required_u32_kv(ctx, key("perception.output_dim").c_str(), kFamily, h.proj_output_dim) != TRANSCRIBE_OK) {
    h.proj_output_dim = 0;
  }
  if (read_token_id_kv(ctx, key("perception.audio_locator_id").c_str(), h.audio_locator_id) != kv_read) {
    return fail("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kFamily);
  }
  audio_lm::read_lm_shape(r, {key("decoder.")}, h.lm);
  r.flag(key("decoder.tie_word_embeddings"), h.tie_word_embeddings);
  if (!r.ok()) return r.status();
  if (h.proj_output_dim == 0) h.proj_output_dim = h.lm.hidden;
  r.u32("stt.frontend.sample_rate", h.fe_sample_rate);
  r.u32("stt.frontend.num_mels", h.fe_num_mels);
  r.u32("stt.frontend.n_fft", h.fe_n_fft);
  r.u32("stt.frontend.win_length", h.fe_win_length);
  r.u32("stt.frontend.hop_length", h.fe_hop_length);
  r.f32("stt.frontend.pre_emphasis", h.fe_pre_emphasis);
  r.f32("stt.frontend.f_min", h.fe_f_min);
  r.f32("stt.frontend.f_max", h.fe_f_max);
  r.str("stt.frontend.pad_mode", h.fe_pad_mode);
  r.str("stt.frontend.normalize", h.fe_normalize);
  if (!r.ok()) return r.status();
  return validate(h);
}

}  // namespace

int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams& hp) {
  constexpr int32_t reserved = kPromptReserve + kOutputBudget;
  if (hp.lm.max_positions < 1 || hp.subsampling_factor < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 ||
      hp.lm.max_positions <= reserved) {
    return 0;
  }
  const uint64_t ms = static_cast<uint64_t>(hp.lm.max_positions - reserved) *
                      static_cast<uint64_t>(hp.subsampling_factor) * static_cast<uint64_t>(hp.fe_hop_length) * 1000u /
                      static_cast<uint64_t>(hp.fe_sample_rate);
  return static_cast<int64_t>(ms);
}

// ---- weights ----

audio_lm::LmView lm_view(const CanaryQwenWeights& w, const CanaryQwenHParams& hp) {
  audio_lm::LmView v = audio_lm::make_view(kFamily, hp.lm, w.decoder);
  v.token_emb_name = nullptr;
  v.logits_name = "dec.logits_raw.gen0";
  v.min_audio = 0;
  return v;
}

namespace {

using weights::Finder;

// Every tensor the hyper-parameters call for: 1 for a null context, 4 after one error.
transcribe_status build_canary_qwen_weights(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Finder f(ctx, kFamily);
  const int64_t D = hp.enc_d_model, P = hp.proj_output_dim;
  conformer::find_encoder(f, hp, hp.fe_num_mels, w.pre, w.enc);
  f.linear(w.proj, "enc.proj", D, P);
  audio_lm::find_decoder(f, ctx, hp.lm, {.layers = {.qk_norm = true, .mismatch_what = nullptr}}, kFamily, w.decoder);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

}  // namespace

transcribe_status fuse_batch_norm(CanaryQwenModel& m) {
  return conformer::fold_block_batch_norms(m.plan, m.weights.enc, m.hparams.enc_d_model, &m.bn_ctx,
                                           &m.bn_buffer);
}

namespace {

struct PromoteMessages {
  const char* alloc_failed;
  const char* no_trait;
  const char* done;
};

// F32 copies of every handle in `slots` whose tensor has type `from`, held in *ctx /
// *buf on the primary backend; the handles are repointed at the copies.
transcribe_status promote_to_f32(ggml_backend_t backend, std::vector<ggml_tensor**>& slots, ggml_type from,
                                 ggml_context** ctx, ggml_backend_buffer_t* buf, const PromoteMessages& msg) {
  std::erase_if(slots, [from](ggml_tensor** t) { return *t == nullptr || (*t)->type != from; });
  if (slots.empty()) return TRANSCRIBE_OK;
  ggml_init_params ip{slots.size() * ggml_tensor_overhead() + 256, nullptr, true};
  *ctx = ggml_init(ip);
  if (*ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  std::vector<ggml_tensor*> copies;
  for (ggml_tensor** slot : slots) {
    ggml_tensor* src = *slot;
    ggml_tensor* dst = ggml_new_tensor(*ctx, GGML_TYPE_F32, GGML_MAX_DIMS, src->ne);
    if (dst == nullptr) {
      ggml_free(*ctx);
      *ctx = nullptr;
      return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_set_name(dst, ggml_get_name(src));
    copies.push_back(dst);
  }
  *buf = host_pages::alloc_tensors(*ctx, backend);
  if (*buf == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", msg.alloc_failed);
    ggml_free(*ctx);
    *ctx = nullptr;
    return TRANSCRIBE_ERR_BACKEND;
  }
  ggml_backend_buffer_set_usage(*buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(from);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_msg(TRANSCRIBE_LOG_WARN, "%s", msg.no_trait);
    safe_buffer_free(*buf);
    ggml_free(*ctx);
    *buf = nullptr;
    *ctx = nullptr;
    return TRANSCRIBE_OK;
  }
  std::vector<uint8_t> staged;
  std::vector<float> full;
  for (size_t i = 0; i < slots.size(); ++i) {
    copy_to_f32(*slots[i], copies[i], traits->to_float, staged, full);
    *slots[i] = copies[i];
  }
  log_msg(TRANSCRIBE_LOG_INFO, msg.done, slots.size());
  return TRANSCRIBE_OK;
}

// The promotions load makes after folding the batch norms, in this order: 0 or 8.
transcribe_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel& m) {
  // Every primary backend takes the F32 copies, not only the CPU.
  if (m.plan.primary == nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_tensor**> slots;
  for (EncBlockSlots& b : m.weights.enc) {
    for (ggml_tensor** t : {&b.view.conv_pw1.w, &b.view.conv_dw.w, &b.view.conv_pw2.w}) slots.push_back(t);
  }
  return promote_to_f32(m.plan.primary, slots, GGML_TYPE_F16, &m.promoted_ctx, &m.promoted_buffer,
                        {"canary_qwen: conv F16->F32 promotion buffer alloc failed",
                         "canary_qwen: no f16 to_float trait — skipping conv promotion",
                         "canary_qwen: promoted %zu F16 conv weights to F32"});
}

transcribe_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel& m) {
  if (m.plan.primary == nullptr || m.plan.primary_kind != kind_cpu) return TRANSCRIBE_OK;
  CanaryQwenWeights& w = m.weights;
  std::vector<ggml_tensor**> slots{&w.pre.out.w};
  for (EncBlockSlots& b : w.enc) {
    conformer::BlockView& v = b.view;
    for (ggml_tensor** t :
         {&v.ff1_up.w, &v.ff1_down.w, &v.q.w, &v.k.w, &v.v.w, &v.out.w, &v.pos_w, &v.ff2_up.w, &v.ff2_down.w}) {
      slots.push_back(t);
    }
  }
  slots.push_back(&w.proj.w);
  slots.push_back(&w.decoder.token_embd);
  for (audio_lm::LmLayer& b : w.decoder.layers) {
    for (ggml_tensor** t : {&b.q_w, &b.k_w, &b.v_w, &b.o_w, &b.gate, &b.up, &b.down_w}) slots.push_back(t);
  }
  return promote_to_f32(m.plan.primary, slots, GGML_TYPE_BF16, &m.linear_promoted_ctx,
                        &m.linear_promoted_buffer,
                        {"canary_qwen: BF16→F32 linear promotion buffer alloc failed",
                         "canary_qwen: no bf16 to_float trait — skipping linear promotion",
                         "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend"});
}

// ---- chat prompt ----

// The chat prompt, made once at load: 0 or 4 (or the encoder's status).
transcribe_status build_static_prompt_segments(CanaryQwenModel& m) {
  if (!m.vocab.has_encoder()) {
    return fail("canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
  }
  std::vector<int32_t> ids;
  if (auto s = m.vocab.encode("user\nTranscribe the following: ", ids))
    return log_error(s, "canary_qwen: prefix BPE encode failed");
  m.prompt_prefix = {m.chat.im_start};
  m.prompt_prefix.insert(m.prompt_prefix.end(), ids.begin(), ids.end());
  m.prompt_suffix = {m.chat.im_end};
  if (auto s = m.vocab.encode("\n", ids)) return s;
  m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
  m.prompt_suffix.push_back(m.chat.im_start);
  if (auto s = m.vocab.encode("assistant\n", ids)) return s;
  m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
  return TRANSCRIBE_OK;
}

}  // namespace

// ---- model and session ----

CanaryQwenModel::~CanaryQwenModel() {
  safe_buffer_free(promoted_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
  safe_buffer_free(linear_promoted_buffer);
  if (linear_promoted_ctx != nullptr) ggml_free(linear_promoted_ctx);
}

namespace {

transcribe_status load_into(CanaryQwenModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  if (auto s = audio_lm::begin_load(m, loader, arch, "canary-qwen-2.5b", {.features = 0x08})) return s;
  CanaryQwenHParams& hp = m.hparams;
  if (auto s = load_common::read_hparams(loader.gguf, kFamily, hp, &read_keys)) return s;
  m.caps.max_audio_ms = canary_qwen_max_audio_ms(hp);
  if (hp.lm.max_positions > 0 && hp.subsampling_factor > 0 && hp.fe_hop_length > 0 && hp.fe_sample_rate > 0) {
    audio_lm::set_context_budget(m, hp.lm, kPromptReserve, kOutputBudget,
                                 static_cast<double>(hp.subsampling_factor) * hp.fe_hop_length * 1000.0 /
                                     hp.fe_sample_rate);
  }
  int32_t bos = -1;
  if (auto s = audio_lm::check_vocab(m, hp.lm.vocab, kFamily, hp.tok_vocab, bos, hp.eos_id)) return s;
  // The prefill looks the placeholder up in the token embedding before replacing it.
  if (hp.audio_locator_id >= hp.lm.vocab) {
    return fail("canary_qwen: audio_locator_id (%d) must be below vocab_size (%d)", hp.audio_locator_id, hp.lm.vocab);
  }
  if (auto s = audio_lm::find_chat_tokens(m.vocab, kFamily, m.chat, false)) return s;
  if (auto s = build_static_prompt_segments(m)) return s;
  if (auto s = audio_lm::load_mel_frontend(loader, hp, kFamily, m.frontend,
                                           [](MelConfig& c) { c.window = "hann_symmetric"; })) {
    return s;
  }

  return audio_lm::finish_load(
      m, loader, params, kFamily, t0, [&](ggml_context* ctx) { return build_canary_qwen_weights(ctx, hp, m.weights); },
      m.weights.decoder.layers, hp.lm,
      [&] {
        if (auto s = fuse_batch_norm(m)) return s;
        if (auto s = promote_conv_pw_to_f32_on_cpu(m)) return s;
        return promote_linears_bf16_to_f32_on_cpu(m);
      });
}

constexpr causal_lm::SessionSetup kSession{
    .family = kFamily, .enc_flash = false, .dec_flash = true, .initial_cache = kInitialCache};
}  // namespace

const Arch arch =
    audio_lm::utterance_entries<CanaryQwenModel, CanaryQwenSession, &load_into, kSession, arch>(&run, &run_batch);

}  // namespace transcribe::canary_qwen
