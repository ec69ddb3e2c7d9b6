#pragma once
// ggml's F32 dot product as its CPU backend built for AVX2 (without AVX-512) rounds it,
// eight dot products at once, one per lane, for the kernels that reproduce its floats bit
// for bit (exact_attention_avx2.cpp, moonshine's sample_conv.cpp). Files that include it
// are compiled without floating-point contraction: every fused multiply-add here is one
// ggml's compiled code does.
#include "engine/core/avx512.h"  // the intrinsics, with the target-attribute warnings quiet

#include <cstdint>

#include "ggml-cpu.h"

namespace transcribe::avx2_dot {

#define AVX2_DOT_TARGET __attribute__((target("avx2,fma")))

constexpr int kLanes = 8;
// The SIMD steps: 32 floats into four 8-float sums, each fusing its products.
constexpr int64_t kStep = 32;

// Whether this CPU runs AVX2 and FMA and ggml's CPU backend was built for them and not
// for AVX-512, whose dot product takes 16-float steps instead.
inline bool ggml_build_matches() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && ggml_cpu_has_avx2() != 0 &&
           ggml_cpu_has_fma() != 0 && ggml_cpu_has_avx512() == 0;
  }();
  return ok;
}

// Where the compiled tail loop (the r floats after the SIMD steps) starts fusing: whole
// 8-float blocks of products rounded alone, then one 4-float block when 4 or more are
// left, each block's products added to the sum one at a time in order; the last (under
// 4) products are fused into the sum.
constexpr int64_t tail_fused_from(int64_t r) { return r / 8 * 8 + (r % 8 >= 4 ? 4 : 0); }

// The lanes' d-th elements of a dot product's operands: a broadcast row, a block of rows
// one lane each (laid out [d][lane]), columns already in vectors.
struct Broadcast {
  const float* row;
  AVX2_DOT_TARGET __m256 operator()(int64_t d) const { return _mm256_set1_ps(row[d]); }
};
struct Lanes {
  const float (*cols)[kLanes];
  AVX2_DOT_TARGET __m256 operator()(int64_t d) const { return _mm256_load_ps(cols[d]); }
};
struct Columns {
  const __m256* cols;
  AVX2_DOT_TARGET __m256 operator()(int64_t d) const { return cols[d]; }
};

// One dot product of n floats per lane in ggml's order. x(d) gives the lanes' d-th
// elements of one operand, y(d) the other's. Each of the four sums' lanes fuses its
// products step after step from zero; they sum as its reduction does, lane e of the four
// sums (0 + 2) + (1 + 3), then the upper four lanes onto the lower, then pairs; the tail
// as tail_fused_from says.
template <class X, class Y>
[[gnu::always_inline]] AVX2_DOT_TARGET inline __m256 dot_lanes(X x, Y y, int64_t n) {
  const __m256 zero = _mm256_setzero_ps();
  __m256 sum = zero;
  const int64_t steps = n / kStep * kStep;
  if (steps > 0) {
    __m256 a[8];
#pragma GCC unroll 8
    for (int e = 0; e < 8; ++e) {
      __m256 p[4];
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) p[j] = _mm256_fmadd_ps(x(8 * j + e), y(8 * j + e), zero);
      for (int64_t i = kStep; i < steps; i += kStep) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) p[j] = _mm256_fmadd_ps(x(i + 8 * j + e), y(i + 8 * j + e), p[j]);
      }
      a[e] = _mm256_add_ps(_mm256_add_ps(p[0], p[2]), _mm256_add_ps(p[1], p[3]));
    }
    __m256 b[4];
#pragma GCC unroll 4
    for (int e = 0; e < 4; ++e) b[e] = _mm256_add_ps(a[e + 4], a[e]);
    sum = _mm256_add_ps(_mm256_add_ps(b[0], b[1]), _mm256_add_ps(b[2], b[3]));
  }
  int64_t d = steps;
  const int64_t fuse_at = d + tail_fused_from(n - d);
  for (; d < fuse_at; ++d) sum = _mm256_add_ps(sum, _mm256_mul_ps(x(d), y(d)));
  for (; d < n; ++d) sum = _mm256_fmadd_ps(x(d), y(d), sum);
  return sum;
}

}  // namespace transcribe::avx2_dot
