#include "engine/families/parakeet/model.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/backends.h"
#include "engine/core/conformer_keys.h"
#include "engine/core/family_load.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/registry.h"
#include "engine/families/parakeet/batch.h"
#include "engine/families/parakeet/run.h"
#include "engine/families/parakeet/status.h"
#include "engine/families/parakeet/stream.h"
#include "engine/families/parakeet/weights.h"
#include "gguf.h"

namespace transcribe::parakeet {

void CpuTensorStore::release() noexcept {
  safe_buffer_free(buffer);
  buffer = nullptr;
  if (ctx) ggml_free(ctx);
  ctx = nullptr;
  safe_backend_free(backend);
  backend = nullptr;
}

void LstmState::reset(int32_t layers, int32_t hidden) {
  const size_t n = layers > 0 ? static_cast<size_t>(layers) : 0;
  const size_t w = hidden > 0 ? static_cast<size_t>(hidden) : 0;
  h.assign(n, std::vector<float>(w, 0.0f));
  c.assign(n, std::vector<float>(w, 0.0f));
}

ParakeetSession::~ParakeetSession() {
  safe_buffer_free(pos_proj_buffer);
  if (pos_proj_ctx) ggml_free(pos_proj_ctx);
  safe_buffer_free(cache_buffer);
  if (cache_ctx) ggml_free(cache_ctx);
}

// ---- hyper-parameters ----

namespace {

constexpr const char* kDefaultVariant = "tdt-0.6b-v2";

std::string pk(const char* suffix) { return std::string("stt.parakeet.") + suffix; }

#define fail(...) PK_FAIL(TRANSCRIBE_ERR_GGUF, __VA_ARGS__)

transcribe_status required_u32(const gguf_context* ctx, const std::string& key, int32_t& out) {
  return read_required_u32_kv(ctx, key.c_str(), kFamily, out);
}

// An optional u32 key; absent keeps `out`. A value of 2^31 or more reads as negative,
// so the range checks that follow refuse it.
transcribe_status optional_u32(const gguf_context* ctx, const std::string& key, int32_t& out, bool& present) {
  uint32_t v = 0;
  switch (read_uint32_kv(ctx, key.c_str(), v)) {
    case kv_read:
      out = static_cast<int32_t>(v);
      present = true;
      return TRANSCRIBE_OK;
    case kv_wrong_type:
      return fail("%s: optional KV \"%s\" has wrong type", kFamily, key.c_str());
    default:
      present = false;
      return TRANSCRIBE_OK;
  }
}

// An int32 array key: absent leaves `out` empty and reports false.
transcribe_status optional_i32_array(const gguf_context* ctx, const std::string& key, std::vector<int32_t>& out,
                                     bool& present) {
  present = false;
  switch (read_int32_array_kv(ctx, key.c_str(), out)) {
    case kv_read:
      present = true;
      return TRANSCRIBE_OK;
    case kv_wrong_type:
      return fail("parakeet: %s has wrong type (expected int32 array)", key.c_str());
    default:
      out.clear();
      return TRANSCRIBE_OK;
  }
}

template <size_t N>
bool pick(const std::string& value, const char* const (&names)[N], int32_t& out) {
  for (size_t i = 0; i < N; ++i) {
    if (value == names[i]) {
      out = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

transcribe_status read_encoder(const gguf_context* ctx, ParakeetHParams& hp) {
  KvReader r(ctx, kFamily);
  conformer::read_encoder_keys(r, "stt.parakeet.encoder.", hp);
  PK_TRY(r.status());
  PK_TRY(read_optional_bool_kv(ctx, pk("encoder.use_bias").c_str(), kFamily, false, hp.use_bias));
  PK_TRY(read_optional_bool_kv(ctx, pk("encoder.xscaling").c_str(), kFamily, false, hp.xscaling));
  PK_TRY(read_optional_int32_kv(ctx, pk("encoder.att_context_left").c_str(), kFamily, -1, hp.att_context_left));
  PK_TRY(read_optional_int32_kv(ctx, pk("encoder.att_context_right").c_str(), kFamily, -1, hp.att_context_right));

  std::vector<int32_t> flat;
  switch (read_int32_array_kv(ctx, pk("encoder.att_context_size_choices").c_str(), flat)) {
    case kv_absent:
      hp.att_context_size_choices = {{hp.att_context_left, hp.att_context_right}};
      break;
    case kv_wrong_type:
      return fail("parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
    default:
      if (flat.empty() || flat.size() % 2 != 0) {
        return fail("parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
                    flat.size());
      }
      hp.att_context_size_choices.clear();
      for (size_t i = 0; i + 1 < flat.size(); i += 2) hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
      if (flat[0] != hp.att_context_left || flat[1] != hp.att_context_right) {
        return fail(
            "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
            "inconsistent",
            flat[0], flat[1], hp.att_context_left, hp.att_context_right);
      }
  }

  bool present = false;
  PK_TRY(optional_i32_array(ctx, pk("encoder.att_chunk_left_choices"), hp.att_chunk_left_choices, present));
  PK_TRY(optional_i32_array(ctx, pk("encoder.att_chunk_chunk_choices"), hp.att_chunk_chunk_choices, present));
  PK_TRY(optional_i32_array(ctx, pk("encoder.att_chunk_right_choices"), hp.att_chunk_right_choices, present));

  std::string style;
  PK_TRY(read_optional_string_kv(ctx, pk("encoder.att_context_style").c_str(), kFamily, "regular", style));
  static const char* const kStyles[] = {"regular", "chunked_limited", "chunked_limited_with_rc"};
  if (!pick(style, kStyles, hp.att_context_style)) {
    return fail(
        "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, chunked_limited_with_rc)",
        style.c_str());
  }
  if (hp.att_context_style == att_chunked_limited_with_rc &&
      (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
       hp.att_chunk_right_choices.empty())) {
    return fail(
        "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
        "arrays in the GGUF; got %zu/%zu/%zu entries",
        hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(), hp.att_chunk_right_choices.size());
  }

  PK_TRY(read_optional_int32_kv(ctx, pk("encoder.conv_context_left").c_str(), kFamily, -1, hp.conv_context_left));
  PK_TRY(read_optional_int32_kv(ctx, pk("encoder.conv_context_right").c_str(), kFamily, -1, hp.conv_context_right));
  std::string norm;
  PK_TRY(read_optional_string_kv(ctx, pk("encoder.conv_norm_type").c_str(), kFamily, "batch_norm", norm));
  static const char* const kNorms[] = {"batch_norm", "layer_norm"};
  if (!pick(norm, kNorms, hp.conv_norm_type)) {
    return fail("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
  }
  PK_TRY(read_optional_int32_kv(ctx, pk("encoder.streaming.pre_encode_cache_size").c_str(), kFamily, 0,
                                hp.pre_encode_cache_size));
  PK_TRY(read_optional_int32_kv(ctx, pk("encoder.streaming.drop_extra_pre_encoded").c_str(), kFamily, 0,
                                hp.drop_extra_pre_encoded));
  PK_TRY(read_optional_int32_kv(ctx, pk("encoder.streaming.sampling_frames_first").c_str(), kFamily, 0,
                                hp.sampling_frames_first));
  return TRANSCRIBE_OK;
}

transcribe_status read_head(const gguf_context* ctx, ParakeetHParams& hp) {
  std::string head;
  PK_TRY(read_optional_string_kv(ctx, pk("head_kind").c_str(), kFamily, "tdt", head));
  static const char* const kHeads[] = {"tdt", "rnnt", "ctc"};
  if (!pick(head, kHeads, hp.head_kind)) {
    return fail("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
  }
  if (hp.head_kind == head_ctc) {
    hp.tdt_durations.clear();
    hp.tdt_max_symbols = 0;
    return TRANSCRIBE_OK;
  }
  const std::pair<const char*, int32_t*> required[] = {
      {"predictor.hidden", &hp.pred_hidden},
      {"predictor.n_layers", &hp.pred_n_layers},
      {"predictor.vocab", &hp.pred_vocab},
      {"joint.hidden", &hp.joint_hidden},
      {"joint.num_extra_outputs", &hp.joint_num_extra_outputs},
  };
  for (const auto& [key, dst] : required) PK_TRY(required_u32(ctx, pk(key), *dst));
  PK_TRY(read_required_string_kv(ctx, pk("joint.activation").c_str(), kFamily, hp.joint_activation));
  if (hp.head_kind == head_rnnt) {
    hp.tdt_durations.clear();
    hp.tdt_max_symbols = 10;
    return TRANSCRIBE_OK;
  }
  if (read_int32_array_kv(ctx, pk("tdt.durations").c_str(), hp.tdt_durations) != kv_read) {
    return fail("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
  }
  bool present = false;
  return optional_u32(ctx, pk("tdt.max_symbols"), hp.tdt_max_symbols, present);
}

transcribe_status read_frontend(const gguf_context* ctx, ParakeetHParams& hp) {
  KvReader r(ctx, kFamily);
  load_common::read_frontend_keys(r, hp, true);
  return r.status();
}

// 0 when the prompt dictionary's array "stt.parakeet.prompt.dictionary.<name>" of `type`
// values was read; else 4 after an error: both arrays are required once there are prompts.
transcribe_status required_dictionary(int read, const char* name, const char* type) {
  if (read == kv_wrong_type) {
    return fail("parakeet: stt.parakeet.prompt.dictionary.%s has wrong type (expected %s array)", name, type);
  }
  if (read == kv_absent) {
    return fail("parakeet: stt.parakeet.prompt.dictionary.%s is required when prompt.num_prompts > 0", name);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_prompts(const gguf_context* ctx, ParakeetHParams& hp) {
  bool present = false;
  PK_TRY(optional_u32(ctx, pk("prompt.num_prompts"), hp.num_prompts, present));
  if (!present || hp.num_prompts < 1) return TRANSCRIBE_OK;
  hp.prompt_enabled = true;
  PK_TRY(required_u32(ctx, pk("prompt.hidden"), hp.prompt_hidden));
  PK_TRY(read_required_string_kv(ctx, pk("prompt.field").c_str(), kFamily, hp.prompt_field));
  PK_TRY(read_required_string_kv(ctx, pk("prompt.activation").c_str(), kFamily, hp.prompt_activation));
  PK_TRY(required_dictionary(
      read_string_array_kv(ctx, pk("prompt.dictionary.locales").c_str(), hp.prompt_locales), "locales", "string"));
  PK_TRY(required_dictionary(
      read_int32_array_kv(ctx, pk("prompt.dictionary.indices").c_str(), hp.prompt_indices), "indices", "int32"));
  if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
    return fail("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)", hp.prompt_locales.size(),
                hp.prompt_indices.size());
  }
  // The auto id may be written signed (-1 for none) or unsigned.
  if (read_token_id_kv(ctx, pk("prompt.auto_id").c_str(), hp.prompt_auto_id) == kv_wrong_type) {
    return fail("%s: optional KV \"%s\" has wrong type", kFamily, pk("prompt.auto_id").c_str());
  }
  if (hp.prompt_activation != "relu") {
    return fail("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                hp.prompt_activation.c_str());
  }
  if (hp.prompt_hidden < 1) return fail("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
  for (int32_t index : hp.prompt_indices) {
    if (index < 0 || index >= hp.num_prompts) {
      return fail("parakeet: prompt dictionary index %d out of range [0, %d)", index, hp.num_prompts);
    }
  }
  if (hp.prompt_auto_id >= hp.num_prompts) {
    return fail("parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
  }
  return TRANSCRIBE_OK;
}

bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

transcribe_status validate_parakeet_hparams(const ParakeetHParams& hp) {
  PK_TRY(conformer::check_encoder_keys(hp, kFamily));
  if (hp.head_kind != head_ctc) {
    if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.pred_vocab < 2) {
      return fail("parakeet: predictor hparams must be positive");
    }
    if (hp.joint_hidden < 1 || hp.joint_num_extra_outputs < 0) return fail("parakeet: joint hparams invalid");
    if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
      return fail("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                  hp.joint_activation.c_str());
    }
    if (hp.head_kind == head_rnnt && hp.joint_num_extra_outputs != 0) {
      return fail("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.joint_num_extra_outputs);
    }
    if (hp.head_kind == head_tdt) {
      if (hp.tdt_durations.empty()) return fail("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
      if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_num_extra_outputs)) {
        return fail("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                    hp.tdt_durations.size(), hp.joint_num_extra_outputs);
      }
      for (int32_t d : hp.tdt_durations) {
        if (d < 0) return fail("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
      }
      if (hp.tdt_max_symbols < 0) {
        return fail("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.tdt_max_symbols);
      }
    }
  }
  PK_TRY(conformer::check_mel_frontend_base(hp, kFamily));
  if (!(hp.fe_dither >= 0.0f)) return fail("parakeet: frontend dither must be >= 0 (got %f)", hp.fe_dither);
  if (hp.fe_normalize != "per_feature" && hp.fe_normalize != "none") {
    return fail(
        "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
        hp.fe_normalize.c_str());
  }
  if (!is_power_of_two(hp.fe_n_fft)) {
    return fail("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.fe_n_fft);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_parakeet_hparams(const gguf_context* ctx, ParakeetHParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  PK_TRY(read_encoder(ctx, hp));
  PK_TRY(read_head(ctx, hp));
  PK_TRY(read_frontend(ctx, hp));
  PK_TRY(read_prompts(ctx, hp));
  return validate_parakeet_hparams(hp);
}

void apply_family_invariants(ParakeetModel& model) {
  model.caps.native_sample_rate = 16000;
  model.caps.supports_translate = 0;
  model.caps.max_timestamp_kind = 4;
  model.set_languages({});
}

namespace {

bool streaming_from_attention(const ParakeetHParams& hp) {
  if (hp.att_context_style == att_chunked_limited_with_rc) {
    return !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
           !hp.att_chunk_right_choices.empty();
  }
  return hp.att_context_style == att_chunked_limited && hp.att_context_left >= 0 && hp.att_context_right >= 0;
}

}  // namespace

transcribe_status check_special_ids(const ParakeetModel& model) {
  // Ids the file names index the decoder's rows; one past them would read out of
  // bounds. The blank (the last row) needs no tokenizer piece, so the tokenizer's own
  // size is not a bound here.
  const int32_t rows = model.hparams.head_kind == head_ctc ? model.hparams.ctc_n_classes : model.hparams.pred_vocab;
  const std::pair<const char*, int32_t> ids[] = {
      {"tokenizer.ggml.unknown_token_id", model.vocab.unknown_id()},
      {"tokenizer.ggml.bos_token_id", model.vocab.bos_id()},
      {"tokenizer.ggml.eos_token_id", model.vocab.eos_id()},
      {"tokenizer.ggml.blank_token_id", model.vocab.blank_id()},
  };
  for (const auto& [key, id] : ids) {
    if (id >= rows) return fail("parakeet: %s (%d) out of range [0, %d) of the vocabulary", key, id, rows);
  }
  return TRANSCRIBE_OK;
}

MelConfig parakeet_mel_config(const ParakeetHParams& hp) {
  MelConfig c = load_common::mel_config(hp);
  c.pad_mode = "constant";
  c.window = "hann_symmetric";
  c.normalize = hp.fe_normalize;
  return c;
}

transcribe_status finish_weights(ParakeetModel& m) {
  if (m.hparams.conv_norm_type == conv_norm_batch) PK_TRY(fold_batch_norms(m));
  PK_TRY(promote_pointwise(m));
  return build_host_decoder(m.hparams, m.weights, m.host_decoder);
}

transcribe_status load_into(ParakeetModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const auto start = std::chrono::steady_clock::now();
  apply_family_invariants(m);
  PK_TRY(load_common::begin_load(m, m.vocab, loader, arch, kDefaultVariant));
  PK_TRY(read_parakeet_hparams(loader.gguf, m.hparams));
  if (streaming_from_attention(m.hparams)) m.caps.supports_streaming = 1;
  m.frontend.emplace(parakeet_mel_config(m.hparams));

  PK_TRY(load_common::load_weights(loader, params, kFamily, m, [&](ggml_context* ctx) -> transcribe_status {
    PK_TRY(lookup_weights(ctx, m.hparams, m.weights));
    return check_special_ids(m);
  }));

  PK_TRY(finish_weights(m));
  m.load_time_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return TRANSCRIBE_OK;
}

bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind) {
  if (model == nullptr || model->arch != &arch || slot != TRANSCRIBE_EXT_SLOT_STREAM) return false;
  const auto& hp = static_cast<const ParakeetModel*>(model)->hparams;
  if (hp.att_context_style == att_chunked_limited_with_rc) return kind == kExtKindPkbs;
  if (hp.att_context_style == att_chunked_limited) return kind == kExtKindPkst;
  return false;
}

const Arch arch = {kFamily,          &Entries::load,   &Entries::init_context, &run,
                   &run_batch,       &stream_validate, &stream_begin,          &stream_feed,
                   &stream_finalize, &stream_reset,    &accepts_ext_kind,      nullptr};

}  // namespace transcribe::parakeet
