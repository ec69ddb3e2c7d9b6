// The depthwise convolution's body for one vector width (no include guard: frame_conv.cpp
// includes it once per width, SIMD_FORM and SIMD_TARGET naming the width; engine/core/simd.h
// says how).
#include <algorithm>
#include <cstdint>

#include "engine/core/simd.h"
#include "ggml.h"

namespace transcribe::frame_conv::SIMD_FORM {
namespace {

// Declared here, so that no name of the enclosing namespaces hides the width's own.
using simd::SIMD_FORM::Floats, simd::SIMD_FORM::kLanes, simd::SIMD_FORM::zero, simd::SIMD_FORM::set1,
    simd::SIMD_FORM::loadu, simd::SIMD_FORM::fmadd, simd::SIMD_FORM::load_between, simd::SIMD_FORM::store_first;

// Output frames [t0, t0 + kLanes) of one channel: each tap adds its weight times the
// frames it reads, the frames before 0 and from T on reading as zeros (their lanes are
// not loaded).
SIMD_TARGET inline void one_channel(const float* src, int64_t t_in, const float* w, int64_t taps, int64_t pad,
                                    float* dst, int64_t t_out) {
  for (int64_t t0 = 0; t0 < t_out; t0 += kLanes) {
    Floats acc = zero();
    for (int64_t k = 0; k < taps; ++k) {
      const int64_t first = t0 + k - pad;  // the input frame of lane 0
      const Floats wk = set1(w[k]);
      Floats v;
      if (first >= 0 && first + kLanes <= t_in) {
        v = loadu(src + first);
      } else {
        // Lanes whose frame lies in [0, t_in): the address of a frame outside is never
        // touched.
        v = load_between(src + first, std::max<int64_t>(0, -first), std::min<int64_t>(kLanes, t_in - first));
      }
      acc = fmadd(wk, v, acc);
    }
    store_first(dst + t0, t_out - t0, acc);
  }
}

// ggml's custom-operation entry: threads take the (channel, item) rows in turn.
SIMD_TARGET void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* kernel = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const auto pad = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
  const int64_t taps = kernel->ne[0], t_in = x->ne[0], channels = x->ne[1], t_out = dst->ne[0];
  const int64_t rows = channels * x->ne[2];
  for (int64_t r = ith; r < rows; r += nth) {
    const int64_t c = r % channels, b = r / channels;
    const auto* src = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1] + b * x->nb[2]);
    const auto* w = reinterpret_cast<const float*>(static_cast<const char*>(kernel->data) + c * kernel->nb[3]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[1] + b * dst->nb[2]);
    one_channel(src, t_in, w, taps, pad, out, t_out);
  }
}

}  // namespace
}  // namespace transcribe::frame_conv::SIMD_FORM
