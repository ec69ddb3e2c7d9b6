#include "engine/core/image_conv.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/core/host_tensor.h"
#include "engine/core/simd.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::image_conv {
namespace {

using host_tensor::host_f32;

// The strides and paddings, seven bits each, and the ReLU's bit travel as the operation's
// user data.
struct Geometry {
  int32_t s0, s1, p0, p1;
  bool relu;
};
constexpr int kMaxGeometry = 127;

void* pack(int s0, int s1, int p0, int p1, bool relu) {
  const auto v = static_cast<uintptr_t>(s0) | static_cast<uintptr_t>(s1) << 7 | static_cast<uintptr_t>(p0) << 14 |
                 static_cast<uintptr_t>(p1) << 21 | static_cast<uintptr_t>(relu ? 1 : 0) << 28;
  return reinterpret_cast<void*>(v);
}

Geometry unpack(void* data) {
  const auto v = reinterpret_cast<uintptr_t>(data);
  auto field = [v](int at) { return static_cast<int32_t>((v >> at) & 0x7f); };
  return {field(0), field(7), field(14), field(21), ((v >> 28) & 1) != 0};
}

int64_t out_len(int64_t n, int64_t k, int s, int p) { return (n + 2 * p - k) / s + 1; }

#define IMAGE_CONV_AVX2 __attribute__((target("avx2,fma")))

// One output row (oh) of every channel: taps holds, for each tap, the row's W' input
// values it reads.
template <bool Relu>
IMAGE_CONV_AVX2 void row(const float* taps, int64_t n_taps, int64_t ow, const float* kernel, const float* bias,
                         int64_t channels, float* out, int64_t plane) {
  const __m256 zero = _mm256_setzero_ps();
  for (int64_t c = 0; c < channels; ++c) {
    const float* k = kernel + c * n_taps;
    float* y = out + c * plane;
    int64_t x = 0;
    for (; x + 8 <= ow; x += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (int64_t t = 0; t < n_taps; ++t) acc = _mm256_fmadd_ps(_mm256_set1_ps(k[t]), _mm256_loadu_ps(taps + t * ow + x), acc);
      const __m256 v = _mm256_add_ps(acc, _mm256_set1_ps(bias[c]));
      // max(v, 0) gives the second operand for NaN and for zeros of either sign, as ggml's
      // v > 0 ? v : 0 does.
      _mm256_storeu_ps(y + x, Relu ? _mm256_max_ps(v, zero) : v);
    }
    for (; x < ow; ++x) {
      float acc = 0.0f;
      for (int64_t t = 0; t < n_taps; ++t) acc = __builtin_fmaf(k[t], taps[t * ow + x], acc);
      const float v = acc + bias[c];
      y[x] = !Relu || v > 0.0f ? v : 0.0f;
    }
  }
}

IMAGE_CONV_AVX2 void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const Geometry g = unpack(userdata);
  const ggml_tensor* kernel = dst->src[0];
  const ggml_tensor* bias = dst->src[1];
  const ggml_tensor* input = dst->src[2];
  const int64_t kw = kernel->ne[0], kh = kernel->ne[1], channels = kernel->ne[3], n_taps = kw * kh;
  const int64_t w = input->ne[0], h = input->ne[1];
  const int64_t ow = dst->ne[0], oh = dst->ne[1], plane = ow * oh;
  const int64_t rows = oh * dst->ne[3];
  std::vector<float> taps(static_cast<size_t>(n_taps * ow));
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const int64_t y = r % oh, n = r / oh;
    const auto* image = static_cast<const float*>(input->data) + n * w * h;
    for (int64_t i = 0; i < kh; ++i) {
      const int64_t iy = y * g.s1 + i - g.p1;
      for (int64_t j = 0; j < kw; ++j) {
        float* t = taps.data() + (i * kw + j) * ow;
        for (int64_t x = 0; x < ow; ++x) {
          const int64_t ix = x * g.s0 + j - g.p0;
          t[x] = iy >= 0 && iy < h && ix >= 0 && ix < w ? image[iy * w + ix] : 0.0f;
        }
      }
    }
    auto* out = static_cast<float*>(dst->data) + n * channels * plane + y * ow;
    (g.relu ? row<true> : row<false>)(taps.data(), n_taps, ow, static_cast<const float*>(kernel->data),
                                      static_cast<const float*>(bias->data), channels, out, plane);
  }
}

}  // namespace

bool takes(const ggml_tensor* kernel, const ggml_tensor* bias, const ggml_tensor* input, int s0, int s1, int p0,
           int p1) {
  if (!host_f32(kernel) || !host_f32(bias) || !host_f32(input)) return false;
  if (s0 < 1 || s1 < 1 || p0 < 0 || p1 < 0 || s0 > kMaxGeometry || s1 > kMaxGeometry || p0 > kMaxGeometry ||
      p1 > kMaxGeometry || kernel->ne[2] != 1 || input->ne[2] != 1) {
    return false;
  }
  if (ggml_nelements(bias) != kernel->ne[3]) return false;
  return out_len(input->ne[0], kernel->ne[0], s0, p0) >= 1 && out_len(input->ne[1], kernel->ne[1], s1, p1) >= 1 &&
         simd::cpu_runs_avx2();
}

ggml_tensor* one_channel(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* input, int s0, int s1,
                         int p0, int p1, bool relu) {
  ggml_tensor* args[] = {kernel, bias, input};
  ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, out_len(input->ne[0], kernel->ne[0], s0, p0),
                                  out_len(input->ne[1], kernel->ne[1], s1, p1), kernel->ne[3], input->ne[3], args, 3,
                                  compute, GGML_N_TASKS_MAX, pack(s0, s1, p0, p1, relu));
  return y;
}

}  // namespace transcribe::image_conv
