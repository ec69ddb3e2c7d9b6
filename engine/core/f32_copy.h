#pragma once
// Load-time F32 copies of weights stored in a narrower type, for backends that run
// faster (or only) on F32 operands.
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

// Writes src's values, widened by `to_float` (the trait of src's type), into dst, an F32
// tensor of as many elements. Both live in backend memory; the values pass through the
// host in `staged` and `full`, scratch a caller reuses across tensors.
inline void copy_to_f32(const ggml_tensor* src, ggml_tensor* dst, ggml_to_float_t to_float,
                        std::vector<uint8_t>& staged, std::vector<float>& full) {
  const int64_t n = ggml_nelements(src);
  staged.resize(ggml_nbytes(src));
  full.resize(static_cast<size_t>(n));
  ggml_backend_tensor_get(src, staged.data(), 0, staged.size());
  to_float(staged.data(), full.data(), n);
  ggml_backend_tensor_set(dst, full.data(), 0, full.size() * sizeof(float));
}

}  // namespace transcribe
