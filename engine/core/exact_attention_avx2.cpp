#include "engine/core/exact_attention_avx2.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/core/avx2_exact.h"
#include "engine/core/exact_attention.h"
#include "engine/core/exact_attention_parts.h"
#include "engine/core/simd.h"
#include "ggml-cpu.h"
#include "ggml.h"

// This file is compiled without floating-point contraction (CMakeLists.txt): every fused
// multiply-add below is one ggml's or the C library's compiled code does, written out;
// every product followed by a sum is one they round twice.

namespace transcribe::exact_attention::avx2 {
namespace {

// What ggml's build for AVX2 rounds its own way (exact_attention_simd.h has the rest):
// its dot product (avx2_exact.h) and the C library's expf.
using avx2_exact::Broadcast, avx2_exact::Columns, avx2_exact::dot_lanes, avx2_exact::expf_lanes;
using simd::avx2::kLanes;
// Rows of up to 63 floats take at most one of the dot product's SIMD steps.
constexpr int64_t kMaxWidth = 63;

// Dot products of kKeys keys with the 8 query rows (qt: [dk][8], one lane per row), each
// lane in ggml's order.
template <int kKeys>
AVX2_EXACT_TARGET inline void row_dots(const float (*qt)[kLanes], const float* const* krow, int64_t dk,
                                       __m256* out) {
#pragma GCC unroll 8
  for (int j = 0; j < kKeys; ++j) out[j] = dot_lanes(Broadcast{krow[j]}, avx2_exact::Lanes{qt}, dk);
}

// r[i][j] becomes r[j][i].
[[gnu::always_inline]] AVX2_EXACT_TARGET inline void transpose8(__m256* r) {
  __m256 t[kLanes];
  for (int i = 0; i < kLanes; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  __m256 u[kLanes];
  for (int h = 0; h < kLanes; h += 4) {
    u[h] = _mm256_shuffle_ps(t[h], t[h + 2], 0x44);
    u[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], 0xee);
    u[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0x44);
    u[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0xee);
  }
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x20);
    r[j + 4] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x31);
  }
}

// A pass's keys as columns, kt[d] holding each key's d-th value a lane: 8 x 8 blocks of
// its rows turned; the spare lanes of the last (part) pass read its last key again and
// are not used.
[[gnu::always_inline]] AVX2_EXACT_TARGET inline void key_columns(const float* kcol, int64_t keys, int64_t kstride,
                                                                 int64_t /*dk*/, int nchunks, const __m256i* kmask,
                                                                 __m256* kt) {
  for (int c = 0; c < nchunks; ++c) {
    __m256 r[kLanes];
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) {
      r[j] = _mm256_maskload_ps(kcol + std::min<int64_t>(j, keys - 1) * kstride + c * kLanes, kmask[c]);
    }
    transpose8(r);
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) kt[c * kLanes + j] = r[j];
  }
}

// The keys' dot products with one query row, a key a lane, in ggml's order.
[[gnu::always_inline]] AVX2_EXACT_TARGET inline __m256 column_dot(const __m256* kt, const float* pq, int64_t dk) {
  return dot_lanes(Columns{kt}, Broadcast{pq}, dk);
}

}  // namespace
}  // namespace transcribe::exact_attention::avx2

#define SIMD_BODY "engine/core/exact_attention_simd.h"
#define SIMD_AVX2_TARGET AVX2_EXACT_TARGET
#include "engine/core/simd_forms.h"

namespace transcribe::exact_attention::avx2 {
namespace {

ggml_tensor* custom_op(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale, int n_tasks) {
  return parts::custom_op(ctx, q, k, v, scale, compute, n_tasks);
}

AVX2_EXACT_TARGET void expf_lanes8(const float* x, float* out) {
  _mm256_storeu_ps(out, expf_lanes(_mm256_loadu_ps(x)));
}

}  // namespace

bool supported() {
  static const bool ok = [] {
    return avx2_exact::ggml_build_matches() && parts::expf_agrees(expf_lanes8, kLanes);
  }();
  return ok;
}

bool takes_widths(int64_t dk, int64_t dv) {
  if (dk < 1 || dk > kMaxWidth || dv < 1 || dv > kMaxWidth || dv % kLanes == 0 || !supported()) return false;
  return checked_once(std::pair{dk, dv}, [&] {
    return parts::attention_agrees(dk, dv, 13, [](ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                                 float scale) { return custom_op(ctx, q, k, v, scale, 1); });
  });
}

ggml_tensor* flash_attn_op(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                           int n_tasks) {
  return custom_op(ctx, q, k, v, scale, n_tasks);
}

void expf8(const float* x, float* out) { expf_lanes8(x, out); }

}  // namespace transcribe::exact_attention::avx2
