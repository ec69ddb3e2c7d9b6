#pragma once
// Which tensors the engine's own CPU kernels may read in place: their data in host
// memory (no buffer yet, or a host buffer); a tensor on a device stays with ggml's
// operations there.
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::host_tensor {

inline bool on_host(const ggml_tensor* t) { return t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer); }

// A tensor (none is not one) of F32 values in one contiguous run, in host memory.
inline bool host_f32(const ggml_tensor* t) {
  return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && on_host(t);
}

}  // namespace transcribe::host_tensor
