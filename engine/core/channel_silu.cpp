#include "engine/core/channel_silu.h"

#include "engine/core/avx2_exact.h"  // the intrinsics and the C library's expf eight at once

#include <cmath>
#include <cstdint>

#include "engine/core/host_tensor.h"
#include "engine/core/simd.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::channel_silu {
namespace {

using host_tensor::host_f32;

float silu(float v) { return v / (1.0f + std::exp(-v)); }

#define SILU_AVX2 __attribute__((target("avx2,fma")))

// Eight frames at a time where the CPU has AVX2: the C library's expf eight lanes at once
// (avx2_exact.h), so every value is the one the single-value loop gives.
SILU_AVX2 void one_channel_avx2(const float* src, int64_t t, int64_t stride, float add, bool biased, float scale,
                                float shift, float* y) {
  const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f);
  const __m256 a = _mm256_set1_ps(add), s = _mm256_set1_ps(scale), h = _mm256_set1_ps(shift);
  alignas(32) float lanes[8];
  int64_t f = 0;
  for (; f + 8 <= t; f += 8) {
    __m256 v = _mm256_loadu_ps(src + f);
    if (biased) v = _mm256_add_ps(v, a);
    v = _mm256_add_ps(_mm256_mul_ps(v, s), h);
    const __m256 e = avx2_exact::expf_lanes(_mm256_xor_ps(v, sign));
    _mm256_store_ps(lanes, _mm256_div_ps(v, _mm256_add_ps(one, e)));
    for (int64_t j = 0; j < 8; ++j) y[(f + j) * stride] = lanes[j];
  }
  for (; f < t; ++f) {
    const float biased_v = biased ? src[f] + add : src[f];
    const float scaled = biased_v * scale;
    y[f * stride] = silu(scaled + shift);
  }
}

void compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* x = dst->src[0];
  const auto* scale = static_cast<const float*>(dst->src[1]->data);
  const auto* shift = static_cast<const float*>(dst->src[2]->data);
  const float* bias = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
  const int64_t t = x->ne[0], c = x->ne[1], rows = c * x->ne[2];
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  const bool wide = simd::cpu_runs_avx2();
  // A channel's frames are read in order; its values go one to each frame's output row,
  // and the next channels' values land in the same cache lines while they stay cached.
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const int64_t ch = r % c, b = r / c;
    const float* src = in + r * t;
    float* y = out + b * c * t + ch;
    const float add = bias != nullptr ? bias[ch] : 0.0f;
    if (wide) {
      one_channel_avx2(src, t, c, add, bias != nullptr, scale[ch], shift[ch], y);
      continue;
    }
    for (int64_t f = 0; f < t; ++f) {
      const float biased = bias != nullptr ? src[f] + add : src[f];
      const float scaled = biased * scale[ch];
      y[f * c] = silu(scaled + shift[ch]);
    }
  }
}

}  // namespace

bool takes(const ggml_tensor* x, const ggml_tensor* bias, const ggml_tensor* scale, const ggml_tensor* shift) {
  if (!host_f32(x) || !host_f32(scale) || !host_f32(shift) || x->ne[3] != 1) return false;
  const int64_t c = x->ne[1];
  if (bias != nullptr && (!host_f32(bias) || ggml_nelements(bias) != c)) return false;
  return ggml_nelements(scale) == c && ggml_nelements(shift) == c;
}

ggml_tensor* channels_first(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* scale,
                            ggml_tensor* shift) {
  const int64_t c = x->ne[1];
  if (!takes(x, bias, scale, shift)) {
    ggml_tensor* h = x;
    if (bias != nullptr) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, bias, 1, c));
    h = ggml_add(ctx, ggml_mul(ctx, h, ggml_reshape_2d(ctx, scale, 1, c)), ggml_reshape_2d(ctx, shift, 1, c));
    return ggml_cont(ctx, ggml_permute(ctx, ggml_silu(ctx, h), 1, 0, 2, 3));
  }
  ggml_tensor* args[] = {x, scale, shift, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, c, x->ne[0], x->ne[2], 1, args, bias != nullptr ? 4 : 3, compute,
                        GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::channel_silu
