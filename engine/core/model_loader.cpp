#include "engine/core/model_loader.h"

#include <cstdio>
#include <filesystem>
#include <utility>

#include "engine/core/engine.h"
#include "engine/core/host_pages.h"
#include "engine/core/log.h"
#include "engine/core/tokenizer.h"
#include "ggml-alloc.h"
#include "gguf.h"

namespace transcribe {

Loader::~Loader() {
  if (gguf != nullptr) gguf_free(gguf);
}

transcribe_status Loader::open(const char* p) {
  if (p == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  path = p;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  if (gguf != nullptr) {
    gguf_free(gguf);
    gguf = nullptr;
  }
  gguf_init_params ip{};
  ip.no_alloc = true;
  ip.ctx = nullptr;
  gguf = gguf_init_from_file(p, ip);
  if (gguf == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (read_string_kv(gguf, "general.architecture", architecture) != kv_read) return TRANSCRIBE_ERR_GGUF;
  variant.clear();
  if (read_string_kv(gguf, "stt.variant", variant) == kv_wrong_type) return TRANSCRIBE_ERR_GGUF;
  string_kv.clear();
  const int64_t n = gguf_get_n_kv(gguf);
  for (int64_t i = 0; i < n; ++i) {
    if (gguf_get_kv_type(gguf, i) != GGUF_TYPE_STRING) continue;
    const char* key = gguf_get_key(gguf, i);
    const char* value = gguf_get_val_str(gguf, i);
    if (key != nullptr && value != nullptr) string_kv.emplace(key, value);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_capability_kv(const gguf_context* ctx, transcribe_capabilities& caps) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  struct Flag {
    const char* key;
    uint8_t* field;
  };
  const Flag flags[] = {{"stt.capability.translate", &caps.supports_translate},
                        {"stt.capability.lang_detect", &caps.supports_language_detect},
                        {"stt.capability.streaming", &caps.supports_streaming}};
  for (const Flag& f : flags) {
    bool v = false;
    const int r = read_bool_kv(ctx, f.key, v);
    if (r == kv_wrong_type) return TRANSCRIBE_ERR_GGUF;
    if (r == kv_read) *f.field = v ? 1 : 0;
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_languages_kv(const gguf_context* ctx, transcribe_model& model) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  struct List {
    const char* key;
    void (transcribe_model::*set)(std::vector<std::string>);
  };
  const List lists[] = {{"general.languages", &transcribe_model::set_languages},
                        {"stt.translation.target_languages", &transcribe_model::set_translate_target_languages},
                        {"stt.translation.pairs", &transcribe_model::set_translation_pairs}};
  for (const List& l : lists) {
    std::vector<std::string> values;
    const int r = read_string_array_kv(ctx, l.key, values);
    if (r == kv_wrong_type) return TRANSCRIBE_ERR_GGUF;
    if (r == kv_read) (model.*l.set)(std::move(values));
  }
  return TRANSCRIBE_OK;
}

namespace load_common {

transcribe_status begin_load(transcribe_model& model, Tokenizer& vocab, const Loader& loader, const Arch& arch,
                             const char* default_variant) {
  model.arch = &arch;
  model.variant = loader.variant.empty() ? default_variant : loader.variant;
  model.set_languages({});
  if (auto s = read_capability_kv(loader.gguf, model.caps)) return s;
  if (auto s = read_languages_kv(loader.gguf, model)) return s;
  return vocab.load(loader.gguf);
}

transcribe_status place_weights(const Loader& loader, const gguf_context* weight_gguf,
                                const transcribe_model_load_params* params, const char* family, transcribe_model& model,
                                BackendPlan& plan, ggml_context* weights, ggml_backend_buffer_t& buffer) {
  const int32_t request = params != nullptr ? params->backend : 0;
  const int32_t device = params != nullptr ? params->gpu_device : 0;
  if (auto s = init_backends(request, device, family, plan)) return s;
  model.primary_backend = plan.primary;
  model.backend_name = ggml_backend_name(plan.primary);
  buffer = host_pages::alloc_tensors(weights, plan.primary);
  if (buffer == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "%s: ggml_backend_alloc_ctx_tensors failed", family);
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  return stream_tensor_data(loader.path.c_str(), weight_gguf, weights, family);
}

void read_stack_keys(KvReader& r, const std::string& prefix, StackHParams& s) {
  r.u32((prefix + "n_layers").c_str(), s.n_layers);
  r.u32((prefix + "d_model").c_str(), s.d_model);
  r.u32((prefix + "n_heads").c_str(), s.n_heads);
  r.u32((prefix + "ffn_dim").c_str(), s.ffn_dim);
  r.str((prefix + "activation").c_str(), s.activation);
}

namespace {

transcribe_status check_stack(const char* family, const char* which, const StackHParams& s, bool more_positive) {
  if (s.n_layers < 1 || s.d_model < 1 || s.n_heads < 1 || s.ffn_dim < 1 || !more_positive) {
    return fail("%s: %s hparams must be positive", family, which);
  }
  if (s.d_model % s.n_heads != 0) {
    return fail("%s: %s d_model (%d) not divisible by n_heads (%d)", family, which, s.d_model, s.n_heads);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status check_stacks(const char* family, const StackHParams& enc, bool enc_more, const StackHParams& dec,
                               bool dec_more) {
  transcribe_status s = check_stack(family, "encoder", enc, enc_more);
  if (s == TRANSCRIBE_OK) s = check_stack(family, "decoder", dec, dec_more);
  if (s != TRANSCRIBE_OK) return s;
  if (enc.d_model != dec.d_model) {
    return fail("%s: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch", family,
                enc.d_model, dec.d_model);
  }
  return TRANSCRIBE_OK;
}

void read_frontend_shape(KvReader& r, FrontendKeys& fe) {
  read_frontend_head(r, {fe.fe_type, fe.fe_num_mels, fe.fe_sample_rate, fe.fe_n_fft, fe.fe_win_length,
                         fe.fe_hop_length, fe.fe_window, fe.fe_normalize});
}

void read_frontend_keys(KvReader& r, FrontendKeys& fe, bool floats_required) {
  read_frontend_shape(r, fe);
  const std::pair<const char*, float*> floats[] = {{"stt.frontend.dither", &fe.fe_dither},
                                                    {"stt.frontend.pre_emphasis", &fe.fe_pre_emphasis},
                                                    {"stt.frontend.f_min", &fe.fe_f_min},
                                                    {"stt.frontend.f_max", &fe.fe_f_max}};
  for (const auto& [key, out] : floats) {
    if (floats_required) {
      r.f32(key, *out);
    } else {
      r.opt_f32(key, out == &fe.fe_f_max ? 8000.0f : 0.0f, *out);
    }
  }
  r.opt_str("stt.frontend.pad_mode", "reflect", fe.fe_pad_mode);
}

MelConfig mel_config(const FrontendKeys& fe) {
  return MelConfig{.sample_rate = fe.fe_sample_rate,
                   .num_mels = fe.fe_num_mels,
                   .n_fft = fe.fe_n_fft,
                   .win_length = fe.fe_win_length,
                   .hop_length = fe.fe_hop_length,
                   .pre_emphasis = fe.fe_pre_emphasis,
                   .f_min = fe.fe_f_min,
                   .f_max = fe.fe_f_max,
                   .pad_mode = fe.fe_pad_mode};
}

transcribe_status read_mel_tables(const Loader& loader, const char* family, MelConfig& mel) {
  const size_t bank = static_cast<size_t>(mel.num_mels) * static_cast<size_t>(mel.n_fft / 2 + 1);
  // 0 read, 1 absent; anything else is a present tensor that cannot be used.
  if (read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank", bank, family,
                              mel.mel_filterbank) > 1 ||
      read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window", static_cast<size_t>(mel.win_length),
                              family, mel.window_samples) > 1) {
    return TRANSCRIBE_ERR_GGUF;
  }
  return TRANSCRIBE_OK;
}

}  // namespace load_common

namespace weights {

ggml_tensor* find_tensor(ggml_context* ctx, const char* name, const std::vector<ggml_type>& allowed,
                         const std::vector<int64_t>& ne, const char* owner) {
  ggml_tensor* t = ctx != nullptr && name != nullptr ? ggml_get_tensor(ctx, name) : nullptr;
  if (t == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", owner, name ? name : "(null)");
    return nullptr;
  }
  bool type_ok = false;
  for (ggml_type a : allowed) type_ok = type_ok || a == t->type;
  if (!type_ok) {
    char names[192] = "";
    size_t used = 0;
    for (size_t i = 0; i < allowed.size() && used < sizeof names - 1; ++i) {
      const int w = std::snprintf(names + used, sizeof names - used, "%s%s", i ? "," : "", ggml_type_name(allowed[i]));
      if (w < 0) break;
      used += static_cast<size_t>(w);
    }
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", owner, name, names,
            ggml_type_name(t->type));
    return nullptr;
  }
  if (ne.empty() || ne.size() > GGML_MAX_DIMS) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", owner, ne.size(), name);
    return nullptr;
  }
  for (size_t i = 0; i < ne.size(); ++i) {
    if (t->ne[i] != ne[i]) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", owner, name,
              i, static_cast<long long>(ne[i]), static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  for (size_t i = ne.size(); i < GGML_MAX_DIMS; ++i) {
    if (t->ne[i] != 1) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", owner, name,
              i, static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  return t;
}

const std::vector<ggml_type>& f32_types() {
  static const std::vector<ggml_type> t{GGML_TYPE_F32};
  return t;
}

const std::vector<ggml_type>& conv_types() {
  static const std::vector<ggml_type> t{GGML_TYPE_F32, GGML_TYPE_F16};
  return t;
}

const std::vector<ggml_type>& matrix_types() {
  static const std::vector<ggml_type> t{GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                        GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                        GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
  return t;
}

ggml_tensor* Finder::get(const char* name, const std::vector<ggml_type>& types, const std::vector<int64_t>& ne) {
  if (!ok_) return nullptr;
  ggml_tensor* t = find_tensor(ctx_, name, types, ne, owner_);
  ok_ = t != nullptr;
  return t;
}

void Finder::get(ggml_tensor*& slot, const std::string& name, const std::vector<ggml_type>& types,
                 const std::vector<int64_t>& ne) {
  if (ok_) slot = get(name, types, ne);
}

void Finder::layer(ggml_tensor*& slot, const char* fmt, int layer, const std::vector<ggml_type>& types,
                   const std::vector<int64_t>& ne) {
  if (!ok_) return;
  char name[128];
  std::snprintf(name, sizeof name, fmt, layer);
  get(slot, name, types, ne);
}

void Finder::vec(ggml_tensor*& slot, const std::string& name, int64_t n) {
  get(slot, name, f32_types(), {n});
}

void Finder::linear(ggml_tensor*& w, ggml_tensor*& b, const std::string& prefix, int64_t in, int64_t out) {
  get(w, prefix + ".weight", matrix_types(), {in, out});
  vec(b, prefix + ".bias", out);
}

void Finder::norm(ggml_tensor*& w, ggml_tensor*& b, const std::string& prefix, int64_t n) {
  vec(w, prefix + ".weight", n);
  vec(b, prefix + ".bias", n);
}

LayerName::LayerName(const char* prefix, int layer, const char* suffix) {
  std::snprintf(buf, sizeof buf, "%s%d.%s", prefix, layer, suffix);
}

}  // namespace weights
}  // namespace transcribe
