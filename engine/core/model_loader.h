#pragma once
// Opening a GGUF model file without its tensor data, the key-values every family
// shares, and the weight lookup with its type and shape tests.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/gguf_keys.h"
#include "ggml.h"
#include "transcribe.h"

struct gguf_context;
struct transcribe_model;

namespace transcribe {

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
}  // namespace weights

}  // namespace transcribe
