#pragma once
// ggml's F32 dot product as its CPU backend built for AVX2 (without AVX-512) rounds it,
// and the C library's expf, eight at once, one per lane, for the kernels that reproduce
// their floats bit for bit (exact_attention_avx2.cpp, exact_gelu.cpp, moonshine's
// sample_conv.cpp). Files that include it
// are compiled without floating-point contraction: every fused multiply-add here is one
// ggml's compiled code does.
#include "engine/core/avx512.h"  // the intrinsics, with the target-attribute warnings quiet

#include <cstdint>

#include "engine/core/exact_attention_parts.h"
#include "ggml-cpu.h"

namespace transcribe::avx2_exact {

namespace parts = exact_attention::parts;

#define AVX2_EXACT_TARGET __attribute__((target("avx2,fma")))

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
  AVX2_EXACT_TARGET __m256 operator()(int64_t d) const { return _mm256_set1_ps(row[d]); }
};
struct Lanes {
  const float (*cols)[kLanes];
  AVX2_EXACT_TARGET __m256 operator()(int64_t d) const { return _mm256_load_ps(cols[d]); }
};
struct Columns {
  const __m256* cols;
  AVX2_EXACT_TARGET __m256 operator()(int64_t d) const { return cols[d]; }
};

// One dot product of n floats per lane in ggml's order. x(d) gives the lanes' d-th
// elements of one operand, y(d) the other's. Each of the four sums' lanes fuses its
// products step after step from zero; they sum as its reduction does, lane e of the four
// sums (0 + 2) + (1 + 3), then the upper four lanes onto the lower, then pairs; the tail
// as tail_fused_from says.
template <class X, class Y>
[[gnu::always_inline]] AVX2_EXACT_TARGET inline __m256 dot_lanes(X x, Y y, int64_t n) {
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

// The C library's expf (its constants in exact_attention_parts.h): 4 floats widened to
// doubles, and 8 floats with the lanes off its fast path taken by the library.
AVX2_EXACT_TARGET inline __m256d exp_core(__m256d xd) {
  const __m256d inv = _mm256_set1_pd(parts::kInvLn2Times32);
  const __m256d shift = _mm256_set1_pd(parts::kShift);
  const __m256d shifted = _mm256_fmadd_pd(inv, xd, shift);
  const __m256i ki = _mm256_castpd_si256(shifted);
  const __m256d kd = _mm256_sub_pd(shifted, shift);
  const __m256d r = _mm256_fmsub_pd(inv, xd, kd);
  const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256d table = _mm256_i64gather_pd(reinterpret_cast<const double*>(parts::kExp2Table), index, 8);
  const __m256i t = _mm256_add_epi64(_mm256_castpd_si256(table), _mm256_slli_epi64(ki, 52 - 5));
  const __m256d s = _mm256_castsi256_pd(t);
  const __m256d z = _mm256_fmadd_pd(_mm256_set1_pd(parts::kPoly0), r, _mm256_set1_pd(parts::kPoly1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(r, _mm256_set1_pd(parts::kPoly2), _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_mul_pd(y, s);
}

// The lanes of y set in `lanes` replaced by f of x's, one at a time.
template <class F>
AVX2_EXACT_TARGET inline __m256 library_lanes(__m256 x, __m256 y, int lanes, F f) {
  alignas(32) float xy[2][kLanes];
  _mm256_store_ps(xy[0], x);
  _mm256_store_ps(xy[1], y);
  for (int l = 0; l < kLanes; ++l) {
    if ((lanes >> l) & 1) xy[1][l] = f(xy[0][l]);
  }
  return _mm256_load_ps(xy[1]);
}

// The lanes off expf's fast path take the library itself.
[[gnu::noinline]] inline AVX2_EXACT_TARGET __m256 expf_slow(__m256 x, __m256 y, int slow) {
  return library_lanes(x, y, slow, [](float v) {
    float out = 0.0f;
    parts::expf_off_fast_path(&v, &out, 1u, 1);
    return out;
  });
}

AVX2_EXACT_TARGET inline __m256 expf_lanes(__m256 x) {
  const __m128 y_lo = _mm256_cvtpd_ps(exp_core(_mm256_cvtps_pd(_mm256_castps256_ps128(x))));
  const __m128 y_hi = _mm256_cvtpd_ps(exp_core(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))));
  const __m256 y = _mm256_set_m128(y_hi, y_lo);
  const __m256i top = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20), _mm256_set1_epi32(0x7ff));
  const int slow = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(top, _mm256_set1_epi32(static_cast<int32_t>(parts::kSlowTop12) - 1))));
  if (slow != 0) [[unlikely]] return expf_slow(x, y, slow);
  return y;
}

}  // namespace transcribe::avx2_exact
