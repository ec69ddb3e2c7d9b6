#pragma once
// Typed readers of GGUF key-values. A model file is outside input, so no reader
// trusts a key's type: each tests it before touching the value (ggml's own getters
// abort on a type mismatch).
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

struct gguf_context;

namespace transcribe {

// Result of the plain readers.
enum KvResult : int { kv_absent = 0, kv_read = 1, kv_wrong_type = 2 };

// Plain readers: out is written only when the result is kv_read. No messages.
int read_string_kv(const gguf_context* ctx, const char* key, std::string& out);
int read_uint32_kv(const gguf_context* ctx, const char* key, uint32_t& out);
int read_float32_kv(const gguf_context* ctx, const char* key, float& out);
int read_bool_kv(const gguf_context* ctx, const char* key, bool& out);
// INT32 or UINT32 (tokenizers store ids either way).
int read_token_id_kv(const gguf_context* ctx, const char* key, int32_t& out);
// ARRAY of STRING; out is replaced whole.
int read_string_array_kv(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
// ARRAY of INT32; out is replaced whole.
int read_int32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// Required readers: 0 with out written, or an error naming owner and key and 4.
transcribe_status read_required_u32_kv(const gguf_context* ctx, const char* key, const char* owner, int32_t& out);
transcribe_status read_required_f32_kv(const gguf_context* ctx, const char* key, const char* owner, float& out);
transcribe_status read_required_string_kv(const gguf_context* ctx, const char* key, const char* owner,
                                          std::string& out);

// Optional readers: absent gives the default; a wrong type is an error and 4, out untouched.
transcribe_status read_optional_bool_kv(const gguf_context* ctx, const char* key, const char* owner, bool def,
                                        bool& out);
transcribe_status read_optional_string_kv(const gguf_context* ctx, const char* key, const char* owner,
                                          const char* def, std::string& out);
transcribe_status read_optional_int32_kv(const gguf_context* ctx, const char* key, const char* owner, int32_t def,
                                         int32_t& out);

}  // namespace transcribe
