#pragma once
// Opening a GGUF model file without its tensor data, the key-values every family
// shares, the weight lookup with its type and shape tests, and placing the weights on
// the backends.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/affine.h"
#include "engine/core/backends.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/log.h"
#include "engine/core/mel_frontend.h"
#include "ggml.h"
#include "transcribe.h"

struct gguf_context;
struct transcribe_model;

namespace transcribe {

struct Arch;
class Tokenizer;

// The opened model file handed to a family's load. The family may read every field
// and the GGUF context but must not keep the context: the loader frees it.
class Loader {
 public:
  Loader() = default;
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // 1 for a null path, 3 when missing, 4 when not a readable GGUF file or when
  // "general.architecture" / "stt.variant" are missing or of the wrong type.
  transcribe_status open(const char* path);

  std::string path;
  std::string architecture;
  std::string variant;                           // empty when the file has none
  std::map<std::string, std::string> string_kv;  // first value wins
  gguf_context* gguf = nullptr;                  // metadata only, owned
};

// Applies "stt.capability.translate", ".lang_detect" and ".streaming" over the
// family's built-in values. 1 for a null context, 4 for a non-BOOL key.
transcribe_status read_capability_kv(const gguf_context* ctx, transcribe_capabilities& caps);
// Fills the model's language, translation-target and pair lists. 1 for a null
// context, 4 for a key of the wrong type.
transcribe_status read_languages_kv(const gguf_context* ctx, transcribe_model& model);

// The shape of one Transformer stack (an encoder or a decoder) as a family keeps it
// among its hyper-parameters.
struct StackHParams {
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t ffn_dim = 0;
  std::string activation;
};

// The "stt.frontend.*" keys of a log-mel front end as a family keeps them among its
// hyper-parameters.
struct FrontendKeys {
  std::string fe_type;
  int32_t fe_num_mels = 0;
  int32_t fe_sample_rate = 0;
  int32_t fe_n_fft = 0;
  int32_t fe_win_length = 0;
  int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  float fe_dither = 0.0f;
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 0.0f;
  std::string fe_pad_mode = "reflect";
};

namespace load_common {
// Logs `fmt` as an error and hands back 4: how a load step refuses its file.
transcribe_status fail(const char* fmt, auto... args) {
  log_msg(TRANSCRIBE_LOG_ERROR, fmt, args...);
  return TRANSCRIBE_ERR_GGUF;
}

// The head of a family's load, once the family's fixed capabilities are set: the arch,
// the variant (default_variant when the file names none), no languages but the file's,
// the file's capabilities over the fixed ones, its language lists, then the vocabulary
// into `vocab`. 0 or the first failing step's status.
transcribe_status begin_load(transcribe_model& model, Tokenizer& vocab, const Loader& loader, const Arch& arch,
                             const char* default_variant);

// Reads the front end's required type, sizes, window and normalisation.
void read_frontend_shape(KvReader& r, FrontendKeys& fe);
// Reads the front end's keys. The type, sizes, window and normalisation are required;
// the dither, pre-emphasis and band edges too when `floats_required`, else they default
// to 0, 0, 0 and 8000 Hz; the padding defaults to "reflect".
void read_frontend_keys(KvReader& r, FrontendKeys& fe, bool floats_required);
// Reads a stack's required keys under `prefix` ("stt.whisper.encoder." ...), in this
// order: n_layers, d_model, n_heads, ffn_dim, activation.
void read_stack_keys(KvReader& r, const std::string& prefix, StackHParams& s);
// Refuses an encoder and decoder whose sizes are not all positive (`enc_more`,
// `dec_more`: nor are the family's own sizes that go with each), whose widths do not
// split into whole heads, or whose widths differ, which the cross-attention cannot
// take. Logs "<family>: encoder hparams must be positive", "<family>: decoder d_model
// (D) not divisible by n_heads (H)" or "<family>: encoder d_model (E) != decoder d_model
// (D); cross-attention would mismatch".
transcribe_status check_stacks(const char* family, const StackHParams& enc, bool enc_more, const StackHParams& dec,
                               bool dec_more);
// The sizes, pre-emphasis, band and padding of `fe` as a front end's configuration; the
// window, normalisation and tables are the family's to set.
MelConfig mel_config(const FrontendKeys& fe);

// The step of every family's load after its weights were looked up: binds the backends
// `params` asks for (the model's primary backend and its name), allocates the tensors
// of `weights` on the primary, marked as weights, and streams their data from the
// model file. init_backends' status, 4 when the weights do not fit, else
// stream_tensor_data's status.
transcribe_status place_weights(const Loader& loader, const gguf_context* weight_gguf,
                                const transcribe_model_load_params* params, const char* family, transcribe_model& model,
                                BackendPlan& plan, ggml_context* weights, ggml_backend_buffer_t& buffer);

// Reads the file's own "frontend.mel_filterbank" (num_mels x (n_fft / 2 + 1)) and
// "frontend.window" (win_length) into `mel`, whose sizes are already set; either may be
// absent. 4 when one is present but cannot be used.
transcribe_status read_mel_tables(const Loader& loader, const char* family, MelConfig& mel);
}  // namespace load_common

namespace weights {
// The tensor `name` of ctx when its type is one of `allowed` and its sizes are exactly
// `ne` (innermost first, 1 to 4 entries, later dimensions 1); otherwise one error
// naming owner and null.
ggml_tensor* find_tensor(ggml_context* ctx, const char* name, const std::vector<ggml_type>& allowed,
                         const std::vector<int64_t>& ne, const char* owner);

// The type lists most families accept: F32 alone (norms, biases, tables), F32 or F16
// (convolution kernels), and every type a matrix product can read directly.
const std::vector<ggml_type>& f32_types();
const std::vector<ggml_type>& conv_types();
const std::vector<ggml_type>& matrix_types();

// Lookups one after the other; the first failure sticks (find_tensor logged it), so a
// table of lookups can run straight through and be checked once at the end.
class Finder {
 public:
  Finder(ggml_context* ctx, const char* owner) : ctx_(ctx), owner_(owner) {}
  ggml_tensor* get(const char* name, const std::vector<ggml_type>& types, const std::vector<int64_t>& ne);
  ggml_tensor* get(const std::string& name, const std::vector<ggml_type>& types, const std::vector<int64_t>& ne) {
    return get(name.c_str(), types, ne);
  }
  ggml_tensor* f32(const char* name, const std::vector<int64_t>& ne) { return get(name, f32_types(), ne); }
  ggml_tensor* f32(const std::string& name, const std::vector<int64_t>& ne) { return get(name, f32_types(), ne); }
  ggml_tensor* conv(const char* name, const std::vector<int64_t>& ne) { return get(name, conv_types(), ne); }
  ggml_tensor* conv(const std::string& name, const std::vector<int64_t>& ne) { return get(name, conv_types(), ne); }
  ggml_tensor* matrix(const char* name, const std::vector<int64_t>& ne) { return get(name, matrix_types(), ne); }
  ggml_tensor* matrix(const std::string& name, const std::vector<int64_t>& ne) { return get(name, matrix_types(), ne); }
  // Into a slot: an F32 vector, a linear layer's weight (matrix types, [in, out]) with
  // its F32 bias, and a norm's weight and bias, the last two under "<prefix>.weight"
  // and "<prefix>.bias". A slot is left as it was once a lookup has failed.
  void get(ggml_tensor*& slot, const std::string& name, const std::vector<ggml_type>& types,
           const std::vector<int64_t>& ne);
  // fmt holds one %d, for the layer index.
  void layer(ggml_tensor*& slot, const char* fmt, int layer, const std::vector<ggml_type>& types,
             const std::vector<int64_t>& ne);
  void vec(ggml_tensor*& slot, const std::string& name, int64_t n);
  void linear(ggml_tensor*& w, ggml_tensor*& b, const std::string& prefix, int64_t in, int64_t out);
  void norm(ggml_tensor*& w, ggml_tensor*& b, const std::string& prefix, int64_t n);
  void linear(Affine& slot, const std::string& prefix, int64_t in, int64_t out) {
    linear(slot.w, slot.b, prefix, in, out);
  }
  void norm(Affine& slot, const std::string& prefix, int64_t n) { norm(slot.w, slot.b, prefix, n); }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

 private:
  ggml_context* ctx_;
  const char* owner_;
  bool ok_ = true;
};

// "<prefix><layer>.<suffix>" in a fixed buffer, for per-layer tensor names.
struct LayerName {
  char buf[128];
  LayerName(const char* prefix, int layer, const char* suffix);
  operator const char*() const { return buf; }
};
}  // namespace weights

}  // namespace transcribe
