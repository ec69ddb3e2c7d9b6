#include "engine/core/model_loader.h"

#include <cstdio>
#include <filesystem>

#include "engine/core/engine.h"
#include "engine/core/log.h"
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

}  // namespace weights
}  // namespace transcribe
