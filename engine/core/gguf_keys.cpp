#include "engine/core/gguf_keys.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "engine/core/log.h"
#include "gguf.h"

namespace transcribe {
namespace {

int64_t find_key(const gguf_context* ctx, const char* key) {
  if (ctx == nullptr || key == nullptr) return -1;
  return gguf_find_key(ctx, key);
}

bool is_scalar(const gguf_context* ctx, int64_t id, gguf_type type) { return gguf_get_kv_type(ctx, id) == type; }

bool is_array_of(const gguf_context* ctx, int64_t id, gguf_type type) {
  return gguf_get_kv_type(ctx, id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, id) == type;
}

}  // namespace

int read_string_kv(const gguf_context* ctx, const char* key, std::string& out) {
  const int64_t id = find_key(ctx, key);
  if (id < 0) return kv_absent;
  if (!is_scalar(ctx, id, GGUF_TYPE_STRING)) return kv_wrong_type;
  const char* v = gguf_get_val_str(ctx, id);
  if (v == nullptr) return kv_wrong_type;
  out = v;
  return kv_read;
}

namespace {

// The scalar under `key`, read by `get` when the file stores it as `type`.
template <class T, class Get>
int read_scalar_kv(const gguf_context* ctx, const char* key, gguf_type type, Get get, T& out) {
  const int64_t id = find_key(ctx, key);
  if (id < 0) return kv_absent;
  if (!is_scalar(ctx, id, type)) return kv_wrong_type;
  out = get(ctx, id);
  return kv_read;
}

}  // namespace

int read_uint32_kv(const gguf_context* ctx, const char* key, uint32_t& out) {
  return read_scalar_kv(ctx, key, GGUF_TYPE_UINT32, gguf_get_val_u32, out);
}

int read_float32_kv(const gguf_context* ctx, const char* key, float& out) {
  return read_scalar_kv(ctx, key, GGUF_TYPE_FLOAT32, gguf_get_val_f32, out);
}

int read_bool_kv(const gguf_context* ctx, const char* key, bool& out) {
  return read_scalar_kv(ctx, key, GGUF_TYPE_BOOL, gguf_get_val_bool, out);
}

int read_token_id_kv(const gguf_context* ctx, const char* key, int32_t& out) {
  const int64_t id = find_key(ctx, key);
  if (id < 0) return kv_absent;
  if (is_scalar(ctx, id, GGUF_TYPE_INT32)) {
    out = gguf_get_val_i32(ctx, id);
    return kv_read;
  }
  if (is_scalar(ctx, id, GGUF_TYPE_UINT32)) {
    out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
    return kv_read;
  }
  return kv_wrong_type;
}

int read_string_array_kv(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
  const int64_t id = find_key(ctx, key);
  if (id < 0) return kv_absent;
  if (!is_array_of(ctx, id, GGUF_TYPE_STRING)) return kv_wrong_type;
  const size_t n = gguf_get_arr_n(ctx, id);
  std::vector<std::string> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(ctx, id, i);
    if (s == nullptr) return kv_wrong_type;
    values.emplace_back(s);
  }
  out = std::move(values);
  return kv_read;
}

int read_int32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  const int64_t id = find_key(ctx, key);
  if (id < 0) return kv_absent;
  if (!is_array_of(ctx, id, GGUF_TYPE_INT32)) return kv_wrong_type;
  const size_t n = gguf_get_arr_n(ctx, id);
  if (n == 0) {
    out.clear();
    return kv_read;
  }
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
  if (data == nullptr) return kv_wrong_type;
  out.assign(data, data + n);
  return kv_read;
}

namespace {

transcribe_status required_missing(const char* owner, const char* key) {
  return log_error(TRANSCRIBE_ERR_GGUF, "%s: required KV \"%s\" missing or wrong type", owner, key);
}

transcribe_status optional_wrong(const char* owner, const char* key) {
  return log_error(TRANSCRIBE_ERR_GGUF, "%s: optional KV \"%s\" has wrong type", owner, key);
}

transcribe_status wrong_type(const char* tag, const char* key) {
  return log_error(TRANSCRIBE_ERR_GGUF, "%s: KV %s has wrong type", tag, key);
}

// `out` takes the value stored under `key`, or `def` when there is none; false, with
// `out` untouched, when the file stores the key with another type.
template <class T, class Read>
bool read_or_default(const gguf_context* ctx, const char* key, Read read, T def, T& out) {
  T v = std::move(def);
  if (read(ctx, key, v) == kv_wrong_type) return false;
  out = std::move(v);
  return true;
}

}  // namespace

transcribe_status read_required_u32_kv(const gguf_context* ctx, const char* key, const char* owner, int32_t& out) {
  uint32_t v = 0;
  // A value past INT32_MAX would turn negative in the signed out and poison every size
  // computed from it, so it counts as a wrong value rather than wrapping.
  if (read_uint32_kv(ctx, key, v) != kv_read || v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return required_missing(owner, key);
  }
  out = static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

transcribe_status read_required_f32_kv(const gguf_context* ctx, const char* key, const char* owner, float& out) {
  if (read_float32_kv(ctx, key, out) != kv_read) return required_missing(owner, key);
  return TRANSCRIBE_OK;
}

transcribe_status read_required_string_kv(const gguf_context* ctx, const char* key, const char* owner,
                                          std::string& out) {
  if (read_string_kv(ctx, key, out) != kv_read) return required_missing(owner, key);
  return TRANSCRIBE_OK;
}

transcribe_status read_optional_bool_kv(const gguf_context* ctx, const char* key, const char* owner, bool def,
                                        bool& out) {
  return read_or_default(ctx, key, read_bool_kv, def, out) ? TRANSCRIBE_OK : optional_wrong(owner, key);
}

transcribe_status read_optional_string_kv(const gguf_context* ctx, const char* key, const char* owner,
                                          const char* def, std::string& out) {
  const std::string fallback = def ? def : "";
  return read_or_default(ctx, key, read_string_kv, fallback, out) ? TRANSCRIBE_OK : optional_wrong(owner, key);
}

transcribe_status read_optional_int32_kv(const gguf_context* ctx, const char* key, const char* owner, int32_t def,
                                         int32_t& out) {
  const int r = read_scalar_kv(ctx, key, GGUF_TYPE_INT32, gguf_get_val_i32, out);
  if (r == kv_wrong_type) return optional_wrong(owner, key);
  if (r == kv_absent) out = def;
  return TRANSCRIBE_OK;
}

transcribe_status read_optional_u32_kv(const gguf_context* ctx, const char* key, const char* tag, int32_t def,
                                       int32_t& out) {
  uint32_t v = 0;
  const int r = read_uint32_kv(ctx, key, v);
  if (r == kv_wrong_type) return wrong_type(tag, key);
  out = r == kv_read ? static_cast<int32_t>(v) : def;
  return TRANSCRIBE_OK;
}

transcribe_status read_optional_f32_kv(const gguf_context* ctx, const char* key, const char* tag, float def,
                                       float& out) {
  return read_or_default(ctx, key, read_float32_kv, def, out) ? TRANSCRIBE_OK : wrong_type(tag, key);
}

transcribe_status read_optional_int32_array_kv(const gguf_context* ctx, const char* key, const char* owner,
                                               std::vector<int32_t>& out) {
  if (read_int32_array_kv(ctx, key, out) != kv_wrong_type) return TRANSCRIBE_OK;
  return log_error(TRANSCRIBE_ERR_GGUF, "%s: KV %s has wrong type (expected int32 array)", owner, key);
}

// A token id is a UINT32 whose all-ones value means "unset": kept as -1 so the range
// check reports it, rather than refused as a malformed key.
transcribe_status read_required_token_id_kv(const gguf_context* ctx, const char* key, const char* tag, int32_t& out) {
  uint32_t v = 0;
  if (read_uint32_kv(ctx, key, v) != kv_read) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: required KV \"%s\" missing or wrong type", tag, key);
  }
  out = static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

transcribe_status read_required_int_array_kv(const gguf_context* ctx, const char* key, const char* tag,
                                             std::vector<int32_t>& out) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return log_error(TRANSCRIBE_ERR_GGUF, "%s: missing required KV %s", tag, key);
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: KV %s is not an array", tag, key);
  }
  const gguf_type et = gguf_get_arr_type(ctx, id);
  if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: KV %s array element type is not u32/i32 (got %d)", tag, key,
                     static_cast<int>(et));
  }
  const size_t n = gguf_get_arr_n(ctx, id);
  out.clear();
  if (n == 0) return TRANSCRIBE_OK;
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
  if (data == nullptr) return TRANSCRIBE_ERR_GGUF;
  out.assign(data, data + n);
  return TRANSCRIBE_OK;
}

void KvReader::u32(const char* key, int32_t& out) {
  if (ok()) st_ = read_required_u32_kv(ctx_, key, owner_, out);
}

void KvReader::f32(const char* key, float& out) {
  if (ok()) st_ = read_required_f32_kv(ctx_, key, owner_, out);
}

void KvReader::str(const char* key, std::string& out) {
  if (ok()) st_ = read_required_string_kv(ctx_, key, owner_, out);
}

void KvReader::flag(const char* key, bool& out, bool def) {
  if (ok()) st_ = read_optional_bool_kv(ctx_, key, owner_, def, out);
}

void KvReader::opt_str(const char* key, const char* def, std::string& out) {
  if (ok()) st_ = read_optional_string_kv(ctx_, key, owner_, def, out);
}

void KvReader::opt_i32(const char* key, int32_t def, int32_t& out) {
  if (ok()) st_ = read_optional_int32_kv(ctx_, key, owner_, def, out);
}

void KvReader::opt_u32(const char* key, int32_t def, int32_t& out) {
  if (ok()) st_ = read_optional_u32_kv(ctx_, key, owner_, def, out);
}

void KvReader::opt_f32(const char* key, float def, float& out) {
  if (ok()) st_ = read_optional_f32_kv(ctx_, key, owner_, def, out);
}

void KvReader::opt_i32_array(const char* key, std::vector<int32_t>& out) {
  if (ok()) st_ = read_optional_int32_array_kv(ctx_, key, owner_, out);
}

void KvReader::token(const char* key, int32_t& out) {
  if (ok()) st_ = read_required_token_id_kv(ctx_, key, owner_, out);
}

void KvReader::int_array(const char* key, std::vector<int32_t>& out) {
  if (ok()) st_ = read_required_int_array_kv(ctx_, key, owner_, out);
}

void read_frontend_head(KvReader& r, const FrontendHead& out) {
  r.str("stt.frontend.type", out.type);
  r.u32("stt.frontend.num_mels", out.num_mels);
  r.u32("stt.frontend.sample_rate", out.sample_rate);
  r.u32("stt.frontend.n_fft", out.n_fft);
  r.u32("stt.frontend.win_length", out.win_length);
  r.u32("stt.frontend.hop_length", out.hop_length);
  r.str("stt.frontend.window", out.window);
  r.str("stt.frontend.normalize", out.normalize);
}

}  // namespace transcribe
