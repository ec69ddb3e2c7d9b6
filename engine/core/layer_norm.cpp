#include "engine/core/layer_norm.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/core/host_tensor.h"
#include "engine/core/simd.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::layer_norm {
namespace {

using host_tensor::host_f32;

#define NORM_AVX2 __attribute__((target("avx2,fma")))

NORM_AVX2 void one_row(const float* x, const float* w, const float* b, float* y, int64_t n, float eps) {
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]);
  const float mean = static_cast<float>(sum) / static_cast<float>(n);
  // y = x - mean, and the sum of its squares eight at a time, each eight summed in F32.
  double squares = 0.0;
  int64_t i = 0;
  const __m256 m = _mm256_set1_ps(mean);
  for (; i + 7 < n; i += 8) {
    __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i), m);
    _mm256_storeu_ps(y + i, v);
    v = _mm256_mul_ps(v, v);
    __m128 h = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    squares += static_cast<double>(_mm_cvtss_f32(h));
  }
  for (; i < n; ++i) {
    const float v = x[i] - mean;
    y[i] = v;
    squares += static_cast<double>(v * v);
  }
  const auto variance = static_cast<float>(squares / static_cast<double>(n));
  const float scale = 1.0f / std::sqrt(variance + eps);
  const __m256 s = _mm256_set1_ps(scale);
  i = 0;
  for (; i + 7 < n; i += 8) {
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(y + i), s);
    const __m256 vw = _mm256_mul_ps(v, _mm256_loadu_ps(w + i));
    _mm256_storeu_ps(y + i, b != nullptr ? _mm256_add_ps(vw, _mm256_loadu_ps(b + i)) : vw);
  }
  for (; i < n; ++i) {
    // Written apart so that no multiply-add joins the product and the sum.
    const float v = y[i] * scale;
    const float vw = v * w[i];
    y[i] = b != nullptr ? vw + b[i] : vw;
  }
}

NORM_AVX2 void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const auto* w = static_cast<const float*>(dst->src[1]->data);
  const float* b = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  float eps = 0.0f;
  std::memcpy(&eps, &bits, sizeof eps);
  const int64_t n = x->ne[0], rows = ggml_nrows(x);
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) one_row(in + r * n, w, b, out + r * n, n, eps);
}

}  // namespace

bool takes(const ggml_tensor* x, const ggml_tensor* weight, const ggml_tensor* bias) {
  if (!host_f32(x) || !host_f32(weight) || (bias != nullptr && !host_f32(bias)) || x->ne[0] < 1) return false;
  return ggml_nelements(weight) == x->ne[0] && (bias == nullptr || ggml_nelements(bias) == x->ne[0]) &&
         simd::cpu_runs_avx2();
}

ggml_tensor* normalized(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  if (!takes(x, weight, bias)) {
    ggml_tensor* y = ggml_norm(ctx, x, eps);
    if (weight != nullptr) y = ggml_mul(ctx, y, weight);
    return bias != nullptr ? ggml_add(ctx, y, bias) : y;
  }
  uint32_t bits = 0;
  std::memcpy(&bits, &eps, sizeof bits);
  ggml_tensor* args[] = {x, weight, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2, compute,
                        GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
}

}  // namespace transcribe::layer_norm
