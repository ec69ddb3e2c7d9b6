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
transcribe_status read_optional_u32_kv(const gguf_context* ctx, const char* key, const char* owner, int32_t def,
                                       int32_t& out);
transcribe_status read_optional_f32_kv(const gguf_context* ctx, const char* key, const char* owner, float def,
                                       float& out);
// An INT32 array; absent leaves out as it was.
transcribe_status read_optional_int32_array_kv(const gguf_context* ctx, const char* key, const char* owner,
                                               std::vector<int32_t>& out);
// A UINT32 token id whose all-ones value reads as -1 (unset), so a range check reports
// it rather than the key being refused as malformed.
transcribe_status read_required_token_id_kv(const gguf_context* ctx, const char* key, const char* owner, int32_t& out);
// A UINT32 or INT32 array into signed integers.
transcribe_status read_required_int_array_kv(const gguf_context* ctx, const char* key, const char* owner,
                                             std::vector<int32_t>& out);

// Reads a run of a family's keys one after the other: the first failure sticks (its
// reader logged it, naming owner and key) and every later read is skipped, so a table
// of reads runs straight through and is checked once at the end.
class KvReader {
 public:
  KvReader(const gguf_context* ctx, const char* owner) : ctx_(ctx), owner_(owner) {}
  // Required keys.
  void u32(const char* key, int32_t& out);
  void f32(const char* key, float& out);
  void str(const char* key, std::string& out);
  // Optional keys: absent gives the default.
  void flag(const char* key, bool& out, bool def = true);
  void opt_str(const char* key, const char* def, std::string& out);
  void opt_i32(const char* key, int32_t def, int32_t& out);
  void opt_u32(const char* key, int32_t def, int32_t& out);
  void opt_f32(const char* key, float def, float& out);
  void opt_i32_array(const char* key, std::vector<int32_t>& out);
  void token(const char* key, int32_t& out);
  void int_array(const char* key, std::vector<int32_t>& out);
  void u32(const std::string& key, int32_t& out) { u32(key.c_str(), out); }
  void f32(const std::string& key, float& out) { f32(key.c_str(), out); }
  void str(const std::string& key, std::string& out) { str(key.c_str(), out); }
  void flag(const std::string& key, bool& out, bool def = true) { flag(key.c_str(), out, def); }
  // TRANSCRIBE_OK, or the first failing read's status.
  transcribe_status status() const { return st_; }
  bool ok() const { return st_ == TRANSCRIBE_OK; }

 private:
  const gguf_context* ctx_;
  const char* owner_;
  transcribe_status st_ = TRANSCRIBE_OK;
};

// Where the eight required keys that open every front end's description go: the
// caller's own fields, whatever its hyper-parameters call them.
struct FrontendHead {
  std::string& type;
  int32_t& num_mels;
  int32_t& sample_rate;
  int32_t& n_fft;
  int32_t& win_length;
  int32_t& hop_length;
  std::string& window;
  std::string& normalize;
};
// Reads "stt.frontend.type" … "stt.frontend.normalize" in that order.
void read_frontend_head(KvReader& r, const FrontendHead& out);

}  // namespace transcribe
