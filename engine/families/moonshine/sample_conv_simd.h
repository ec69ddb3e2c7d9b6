// Moonshine's first convolution for one vector width (no include guard: sample_conv.cpp
// includes it once per width, SIMD_FORM and SIMD_TARGET naming the width, after that
// width's dot_lanes; engine/core/simd.h says how).
#include <algorithm>
#include <cstdint>

#include "engine/core/simd.h"
#include "ggml.h"

namespace transcribe::moonshine::SIMD_FORM {
namespace {

// Declared here, so that no name of the enclosing namespaces hides the width's own.
using simd::SIMD_FORM::kLanes, simd::SIMD_FORM::store_first;

// ggml's custom-operation entry: every thread takes an even share of the groups of
// kLanes frames, one frame a lane; a frame's result does not depend on which thread
// computes it.
SIMD_TARGET void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* k = dst->src[0];
  const auto* samples = static_cast<const float*>(dst->src[1]->data);
  const auto* kernel = static_cast<const float*>(k->data);
  const auto stride = static_cast<int64_t>(reinterpret_cast<uintptr_t>(userdata));
  const int64_t taps = k->ne[0], c_out = k->ne[2], t_out = dst->ne[0];
  const int64_t groups = (t_out + kLanes - 1) / kLanes;
  const int64_t begin = groups * ith / nth, end = groups * (ith + 1) / nth;
  auto* out = static_cast<float*>(dst->data);
  alignas(64) float cols[kMaxTaps][kLanes];
  for (int64_t g = begin; g < end; ++g) {
    const int64_t t0 = g * kLanes;
    const int64_t lanes = std::min<int64_t>(kLanes, t_out - t0);
    for (int64_t i = 0; i < taps; ++i) {
      for (int64_t l = 0; l < kLanes; ++l) cols[i][l] = l < lanes ? samples[(t0 + l) * stride + i] : 0.0f;
    }
    for (int64_t c = 0; c < c_out; ++c)
      store_first(out + c * t_out + t0, lanes, dot_lanes(cols, kernel + c * taps, taps));
  }
}

}  // namespace
}  // namespace transcribe::moonshine::SIMD_FORM
