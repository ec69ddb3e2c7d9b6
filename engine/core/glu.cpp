#include "engine/core/glu.h"

#include "engine/core/avx2_exact.h"  // the intrinsics and the C library's expf eight at once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/core/host_tensor.h"
#include "engine/core/simd.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::glu {
namespace {

float gated(float a, float g) { return a * (1.0f / (1.0f + std::exp(-g))); }

#define GLU_AVX2 __attribute__((target("avx2,fma")))

// Eight channels at a time where the CPU has AVX2: the C library's expf eight lanes at
// once (avx2_exact.h), so every value is the one the single-value loop gives.
GLU_AVX2 void eight_channels(const float* a, int64_t c2, int64_t c, int64_t t, float* y) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  alignas(32) float lanes[8];
  for (int64_t f = 0; f < t; ++f) {
    const __m256 g = _mm256_loadu_ps(a + f * c2 + c);
    const __m256 e = avx2_exact::expf_lanes(_mm256_xor_ps(g, sign));
    _mm256_store_ps(lanes, _mm256_mul_ps(_mm256_loadu_ps(a + f * c2), _mm256_div_ps(one, _mm256_add_ps(one, e))));
    for (int64_t j = 0; j < 8; ++j) y[j * t + f] = lanes[j];
  }
}

void compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* x = dst->src[0];
  const int64_t c2 = x->ne[0], c = c2 / 2, t = x->ne[1], items = x->ne[2];
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  // Each thread takes an even share of the groups of eight channels (the last group of an
  // item may be shorter). A group's values of a frame sit in one or two cache lines, and
  // its output rows stay cached while they are written frame by frame.
  const int64_t groups = (c + 7) / 8, total = groups * items;
  const bool wide = simd::cpu_runs_avx2();
  for (int64_t q = total * ith / nth; q < total * (ith + 1) / nth; ++q) {
    const int64_t b = q / groups, ch0 = (q % groups) * 8, n = std::min<int64_t>(8, c - ch0);
    const float* a = in + b * c2 * t + ch0;
    float* y = out + (b * c + ch0) * t;
    if (wide && n == 8) {
      eight_channels(a, c2, c, t, y);
      continue;
    }
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t f = 0; f < t; ++f) y[j * t + f] = gated(a[f * c2 + j], a[f * c2 + c + j]);
    }
  }
}

}  // namespace

bool takes(const ggml_tensor* x) {
  return x != nullptr && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[0] % 2 == 0 && x->ne[0] > 0 &&
         x->ne[3] == 1 && host_tensor::on_host(x);
}

ggml_tensor* frames_first(ggml_context* ctx, ggml_tensor* x) {
  const int64_t c = x->ne[0] / 2;
  if (!takes(x)) {
    ggml_tensor* a = ggml_view_3d(ctx, x, c, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    ggml_tensor* g = ggml_view_3d(ctx, x, c, x->ne[1], x->ne[2], x->nb[1], x->nb[2], c * x->nb[0]);
    ggml_tensor* y = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
  }
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], c, x->ne[2], 1, &x, 1, compute, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::glu
