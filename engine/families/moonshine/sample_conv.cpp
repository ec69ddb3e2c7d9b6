#include "engine/families/moonshine/sample_conv.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "engine/core/avx2_exact.h"
#include "engine/core/avx512.h"
#include "engine/core/conformer.h"
#include "engine/core/exact_attention.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

// This file is compiled without floating-point contraction (engine/core/CMakeLists.txt):
// every fused multiply-add below is one ggml's compiled code does, written out; every
// product followed by a sum is one it rounds twice.

namespace transcribe::moonshine {
namespace {

#define CONV_AVX512 __attribute__((target("avx512f,fma")))

constexpr int kLanes = 16;
// ggml's F32 dot product takes 64-float SIMD steps; under 128 taps it takes at most one.
constexpr int64_t kStep = 64;
constexpr int64_t kMaxTaps = 2 * kStep - 1;

}  // namespace

// What the widths do differently: ggml's dot product as its build for each rounds it.
namespace avx512 {
namespace {
// One output channel for sixteen frames: cols[i] holds tap i of each frame's window.
CONV_AVX512 inline __m512 dot_lanes(const float (*cols)[kLanes], const float* kernel, int64_t taps) {
  const __m512 zero = _mm512_setzero_ps();
  __m512 s = zero;
  int64_t i = 0;
  if (taps >= kStep) {
    // The SIMD step: four vectors of products (fused with the zero they start from),
    // summed as (0 + 2) + (1 + 3), then the sixteen lanes in the order of
    // _mm512_reduce_add_ps: halves, quarters, then pairs.
    __m512 lane[kLanes];
    for (int p = 0; p < kLanes; ++p) {
      __m512 prod[4];
      for (int j = 0; j < 4; ++j) {
        prod[j] = _mm512_fmadd_ps(_mm512_load_ps(cols[j * kLanes + p]), _mm512_set1_ps(kernel[j * kLanes + p]), zero);
      }
      lane[p] = _mm512_add_ps(_mm512_add_ps(prod[0], prod[2]), _mm512_add_ps(prod[1], prod[3]));
    }
    __m512 t3[8];
    for (int q = 0; q < 8; ++q) t3[q] = _mm512_add_ps(lane[q + 8], lane[q]);
    __m512 t6[4];
    for (int r = 0; r < 4; ++r) t6[r] = _mm512_add_ps(t3[r + 4], t3[r]);
    s = _mm512_add_ps(_mm512_add_ps(t6[0], t6[2]), _mm512_add_ps(t6[1], t6[3]));
    i = kStep;
  }
  const int64_t fuse_at = i + exact_attention::fused_from(taps - i);
  for (; i < fuse_at; ++i) s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_load_ps(cols[i]), _mm512_set1_ps(kernel[i])));
  for (; i < taps; ++i) s = _mm512_fmadd_ps(_mm512_load_ps(cols[i]), _mm512_set1_ps(kernel[i]), s);
  return s;
}
}  // namespace
}  // namespace avx512

namespace avx2 {
namespace {
// Eight frames in the lanes, each through the AVX2 build's dot product (its 32-float
// steps of four sums, then its tail).
AVX2_EXACT_TARGET inline __m256 dot_lanes(const float (*cols)[avx2_exact::kLanes], const float* kernel, int64_t taps) {
  return avx2_exact::dot_lanes(avx2_exact::Lanes{cols}, avx2_exact::Broadcast{kernel}, taps);
}
}  // namespace
}  // namespace avx2

}  // namespace transcribe::moonshine

#define SIMD_BODY "engine/families/moonshine/sample_conv_simd.h"
#define SIMD_AVX512_TARGET CONV_AVX512
#define SIMD_AVX2_TARGET AVX2_EXACT_TARGET
#include "engine/core/host_tensor.h"
#include "engine/core/simd_forms.h"

namespace transcribe::moonshine {
namespace {


bool supported();

ggml_tensor* custom_op(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* samples, int stride, int n_tasks) {
  const int64_t t_out = (samples->ne[0] - kernel->ne[0]) / stride + 1;
  ggml_tensor* args[] = {kernel, samples};
  void* userdata = reinterpret_cast<void*>(static_cast<uintptr_t>(stride));
  return ggml_custom_4d(ctx, GGML_TYPE_F32, t_out, kernel->ne[2], 1, 1, args, 2,
                        supported() ? avx512::compute : avx2::compute, n_tasks, userdata);
}

bool supported() {
  static const bool ok = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("fma")) return false;
    // ggml's dot product takes 64-float steps (the order reproduced here) only when its
    // CPU backend was compiled for AVX-512.
    return ggml_cpu_has_avx512() != 0 && ggml_cpu_has_fma() != 0;
  }();
  return ok;
}

// The order of rounding reproduced here is that of ggml's compiled code, which another
// compiler or ggml version could change. Before the kernel is trusted with a tap count,
// a small convolution (a part group of frames at the end) is computed both ways and the
// bits compared.
bool agrees_with_ggml(int64_t taps, int stride) {
  return exact_attention::checked_once(std::pair{taps, stride}, [&] {
    return exact_attention::computes_alike([&](ggml_context* ctx) {
      constexpr int64_t kFrames = 21, kChannels = 32;
      uint32_t state = 4242;
      ggml_tensor* kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, taps, 1, kChannels);
      ggml_tensor* samples = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, (kFrames - 1) * stride + taps, 1);
      exact_attention::fill_uniform(kernel, state, 1.0f);
      exact_attention::fill_uniform(samples, state, 1.0f);
      return exact_attention::TensorPairs{
          {conformer::conv_1d_f32(ctx, kernel, samples, stride, 0, 1), custom_op(ctx, kernel, samples, stride, 1)}};
    });
  });
}

}  // namespace

bool sample_conv_exact(const ggml_tensor* kernel, const ggml_tensor* samples, int stride) {
  if (kernel == nullptr || samples == nullptr || stride < 1) return false;
  if (kernel->type != GGML_TYPE_F32 || samples->type != GGML_TYPE_F32) return false;
  const bool avx512 = supported();
  if (!avx512 && !avx2_exact::ggml_build_matches()) return false;
  const int64_t taps = kernel->ne[0];
  // Whole SIMD steps (16 floats, 8 in an AVX2 build) take ggml's blocked kernels, which
  // round otherwise.
  if (taps < 1 || taps > kMaxTaps || taps % (avx512 ? kLanes : avx2_exact::kLanes) == 0) return false;
  if (kernel->ne[1] != 1 || kernel->ne[2] < kLanes || kernel->ne[2] % kLanes != 0 || kernel->ne[3] != 1) return false;
  if (!ggml_is_contiguous(kernel) || !ggml_is_contiguous(samples)) return false;
  // A kernel on a device stays with ggml's operations there.
  if (!host_tensor::on_host(kernel)) return false;
  if (samples->ne[1] != 1 || samples->ne[2] != 1 || samples->ne[3] != 1 || samples->ne[0] < taps) return false;
  return agrees_with_ggml(taps, stride);
}

ggml_tensor* sample_conv(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* samples, int stride) {
  if (!sample_conv_exact(kernel, samples, stride)) return conformer::conv_1d_f32(ctx, kernel, samples, stride, 0, 1);
  return custom_op(ctx, kernel, samples, stride, GGML_N_TASKS_MAX);
}

}  // namespace transcribe::moonshine
