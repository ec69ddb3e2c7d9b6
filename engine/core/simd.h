#pragma once
// The engine's two vector widths under one set of names, so a kernel's body is written
// once for both: simd::avx512 (16 floats a register, lane masks in mask registers) and
// simd::avx2 (8 floats, lane masks as float vectors). A kernel keeps its body in a
// header with no include guard that opens `namespace SIMD_FORM`, takes the names it
// uses with `using simd::SIMD_FORM::fmadd, ...;` and marks each function SIMD_TARGET;
// its .cpp has simd_forms.h include that header once per width:
//
//   #define SIMD_BODY "engine/core/frame_conv_simd.h"
//   #define SIMD_AVX512_TARGET __attribute__((target("avx512f,fma")))
//   #define SIMD_AVX2_TARGET __attribute__((target("avx2,fma")))
//   #include "engine/core/simd_forms.h"
//
// and chooses between frame_conv::avx512:: and frame_conv::avx2:: at run time from the
// CPU. A template cannot carry a target attribute that depends on its argument, and the
// intrinsics inline only into functions compiled for their instruction set, hence the
// inclusion per width. What a kernel's widths do differently (a reduction's order, a
// tail without masked loads) it defines per width before the inclusion. Every
// operation here is one instruction (or the few its name says) and rounds as that
// instruction does, so a body over these names computes what a hand-written one would,
// bit for bit; its speed is the compiler's, so a shared body is timed against the
// hand-written ones (bench/vector_kernels_bench.cpp) before it replaces them.
#include "engine/core/avx512.h"  // the intrinsics, with the target-attribute warnings quiet

#include <cstdint>

#include "ggml.h"

namespace transcribe::simd {

// Whether this CPU runs a width's kernels: its instruction set and FMA (asked once).
inline bool cpu_runs_avx512() {
  static const bool ok = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma"));
  return ok;
}
inline bool cpu_runs_avx2() {
  static const bool ok = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
  return ok;
}

// A width's registers and the operations both widths spell alike but for their
// intrinsics' prefix (_mm512 or _mm256), each marked `op`.
// clang-format off
#define SIMD_BINARY(op, mm, name) \
  op Floats name(Floats a, Floats b) { return mm##_##name##_ps(a, b); }
#define SIMD_WIDTH(op, mm, lanes, floats, mask)                                            \
  constexpr int64_t kLanes = lanes;                                                       \
  using Floats = floats;                                                                  \
  using Mask = mask;                                                                      \
  op Floats zero() { return mm##_setzero_ps(); }                                          \
  op Floats set1(float x) { return mm##_set1_ps(x); }                                     \
  op Floats load(const float* p) { return mm##_load_ps(p); }                              \
  op Floats loadu(const float* p) { return mm##_loadu_ps(p); }                            \
  op void store(float* p, Floats v) { mm##_store_ps(p, v); }                              \
  op void storeu(float* p, Floats v) { mm##_storeu_ps(p, v); }                            \
  SIMD_BINARY(op, mm, add) SIMD_BINARY(op, mm, sub) SIMD_BINARY(op, mm, mul) \
  op Floats fmadd(Floats a, Floats b, Floats c) { return mm##_fmadd_ps(a, b, c); }
// clang-format on

#define SIMD_AVX512_OP [[gnu::always_inline]] __attribute__((target("avx512f,fma"))) inline
#define SIMD_AVX512_F16_OP [[gnu::always_inline]] __attribute__((target("avx512f,f16c,fma"))) inline
#define SIMD_AVX2_OP [[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline
#define SIMD_AVX2_F16_OP [[gnu::always_inline]] __attribute__((target("avx2,f16c,fma"))) inline

namespace avx512 {
SIMD_WIDTH(SIMD_AVX512_OP, _mm512, 16, __m512, __mmask16)

// Lanes [lo, hi) set, for 0 <= lo and hi <= 16 (none where lo >= hi).
SIMD_AVX512_OP Mask lanes_between(int64_t lo, int64_t hi) {
  return static_cast<Mask>(transcribe::avx512::first_lanes(hi) & ~transcribe::avx512::first_lanes(lo));
}
// The lanes of m read from p and the others zero; a lane outside m touches no memory.
SIMD_AVX512_OP Floats load_lanes(const float* p, Mask m) {
  return _mm512_maskz_loadu_ps(m, p);
}
SIMD_AVX512_OP void store_lanes(float* p, Mask m, Floats v) {
  _mm512_mask_storeu_ps(p, m, v);
}
// Lanes [lo, hi) read from p (the rest zero); memory outside them is not touched.
SIMD_AVX512_OP Floats load_between(const float* p, int64_t lo, int64_t hi) {
  const Mask m = lanes_between(lo, hi);
  return m == 0 ? zero() : load_lanes(p, m);
}
// The first n lanes (all for n >= 16) stored.
SIMD_AVX512_OP void store_first(float* p, int64_t n, Floats v) {
  store_lanes(p, transcribe::avx512::first_lanes(n), v);
}

// The first n lanes set: none for n <= 0, all for n >= 16.
SIMD_AVX512_OP Mask first_lanes(int64_t n) {
  return transcribe::avx512::first_lanes(n);
}
// A comparison lane by lane (ordered: false where either is NaN), a choice by mask (b
// in the lanes of m, a elsewhere) and the mask as the bits of an int, lane 0 lowest.
SIMD_AVX512_OP Mask greater(Floats a, Floats b) {
  return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ);
}
SIMD_AVX512_OP Floats blend(Mask m, Floats a, Floats b) {
  return _mm512_mask_blend_ps(m, a, b);
}
SIMD_AVX512_OP int lane_bits(Mask m) {
  return static_cast<int>(m);
}

// The sum of the lanes, in the order of _mm512_reduce_add_ps (halves, quarters, pairs).
SIMD_AVX512_OP float reduce_add(Floats v) {
  return _mm512_reduce_add_ps(v);
}

// 16 half floats widened.
SIMD_AVX512_F16_OP Floats load_f16(const ggml_fp16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

}  // namespace avx512

namespace avx2 {
SIMD_WIDTH(SIMD_AVX2_OP, _mm256, 8, __m256, __m256)

// Lanes [lo, hi) set (all bits of a lane). A mask is a float vector, as compares give
// it and blendv takes it; the masked loads and stores take its bits as integers.
SIMD_AVX2_OP Mask lanes_between(int64_t lo, int64_t hi) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i from = _mm256_set1_epi32(static_cast<int32_t>(lo)), to = _mm256_set1_epi32(static_cast<int32_t>(hi));
  // lo <= lane < hi
  return _mm256_castsi256_ps(_mm256_andnot_si256(_mm256_cmpgt_epi32(from, lane), _mm256_cmpgt_epi32(to, lane)));
}
// The lanes of m read from p and the others zero; a lane outside m touches no memory.
SIMD_AVX2_OP Floats load_lanes(const float* p, Mask m) {
  return _mm256_maskload_ps(p, _mm256_castps_si256(m));
}
SIMD_AVX2_OP void store_lanes(float* p, Mask m, Floats v) {
  _mm256_maskstore_ps(p, _mm256_castps_si256(m), v);
}
// Lanes [lo, hi) read from p (the rest zero); memory outside them is not touched.
SIMD_AVX2_OP Floats load_between(const float* p, int64_t lo, int64_t hi) {
  return lo >= hi ? zero() : load_lanes(p, lanes_between(lo, hi));
}
// The first n lanes (all for n >= 8) stored.
SIMD_AVX2_OP void store_first(float* p, int64_t n, Floats v) {
  if (n >= kLanes) {
    storeu(p, v);
  } else {
    store_lanes(p, lanes_between(0, n), v);
  }
}

// The first n lanes set: none for n <= 0, all for n >= 8.
SIMD_AVX2_OP Mask first_lanes(int64_t n) {
  const auto m = static_cast<int32_t>(n < 0 ? 0 : n > kLanes ? kLanes : n);
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(m), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}
// A comparison lane by lane (ordered: false where either is NaN), a choice by mask (b
// in the lanes of m, a elsewhere) and the mask as the bits of an int, lane 0 lowest.
SIMD_AVX2_OP Mask greater(Floats a, Floats b) {
  return _mm256_cmp_ps(a, b, _CMP_GT_OQ);
}
SIMD_AVX2_OP Floats blend(Mask m, Floats a, Floats b) {
  return _mm256_blendv_ps(a, b, m);
}
SIMD_AVX2_OP int lane_bits(Mask m) {
  return _mm256_movemask_ps(m);
}

// The sum of the lanes: the halves, then pairs, then the last two.
SIMD_AVX2_OP float reduce_add(Floats v) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}

// 8 half floats widened.
SIMD_AVX2_F16_OP Floats load_f16(const ggml_fp16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace avx2

#undef SIMD_WIDTH
#undef SIMD_BINARY
#undef SIMD_AVX512_OP
#undef SIMD_AVX512_F16_OP
#undef SIMD_AVX2_OP
#undef SIMD_AVX2_F16_OP

}  // namespace transcribe::simd
