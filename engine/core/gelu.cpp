#include "engine/core/gelu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/core/avx512.h"
#include "engine/core/exact_attention.h"
#include "engine/core/host_tensor.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::gelu {
namespace {

#define GELU_AVX512 __attribute__((target("avx512f,fma")))

constexpr int64_t kLanes = 16;
constexpr float kInvSqrt2 = 0.70710678118654752f;
// Abramowitz and Stegun 7.1.26.
constexpr float kP = 0.3275911f;
constexpr float kA1 = 0.254829592f, kA2 = -0.284496736f, kA3 = 1.421413741f, kA4 = -1.453152027f,
                kA5 = 1.061405429f;

// 16 values of x, m of them (m <= 16) real.
GELU_AVX512 void sixteen(const float* x, float* y, int64_t m) {
  const __mmask16 live = avx512::first_lanes(m);
  const __m512 v = _mm512_maskz_loadu_ps(live, x);
  const __m512 a = _mm512_abs_ps(_mm512_mul_ps(v, _mm512_set1_ps(kInvSqrt2)));
  alignas(64) float e[kLanes];
  _mm512_store_ps(e, _mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), a), a));
  exact_attention::expf16(e, e);
  const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(_mm512_set1_ps(kP), a, _mm512_set1_ps(1.0f)));
  __m512 poly = _mm512_set1_ps(kA5);
  for (const float c : {kA4, kA3, kA2, kA1}) poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(c));
  const __m512 erfc = _mm512_mul_ps(_mm512_mul_ps(poly, t), _mm512_load_ps(e));  // erfc(|z|)
  // 1 + erf(z): 2 - erfc(|z|) for z >= 0, erfc(|z|) for z < 0.
  const __mmask16 negative = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
  const __m512 one_plus = _mm512_mask_blend_ps(negative, _mm512_sub_ps(_mm512_set1_ps(2.0f), erfc), erfc);
  _mm512_mask_storeu_ps(y, live, _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), v), one_plus));
}

// ggml's custom-operation entry: each thread one even share of the values, in whole 16s.
GELU_AVX512 void compute(ggml_tensor* dst, const ggml_tensor* src, int ith, int nth, void* /*userdata*/) {
  const int64_t n = ggml_nelements(src);
  const int64_t steps = (n + kLanes - 1) / kLanes;
  const int64_t begin = steps * ith / nth * kLanes, end = std::min(n, steps * (ith + 1) / nth * kLanes);
  const auto* x = static_cast<const float*>(src->data);
  auto* y = static_cast<float*>(dst->data);
  for (int64_t i = begin; i < end; i += kLanes) sixteen(x + i, y + i, std::min(kLanes, end - i));
}

}  // namespace

bool takes(const ggml_tensor* x) {
  if (x == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return false;
  if (!host_tensor::on_host(x)) return false;
  return exact_attention::supported();
}

ggml_tensor* erf_form(ggml_context* ctx, ggml_tensor* x) {
  if (!takes(x)) return ggml_gelu_erf(ctx, x);
  return ggml_map_custom1(ctx, x, compute, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::gelu
