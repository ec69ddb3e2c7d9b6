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
using avx2_exact::Broadcast, avx2_exact::Columns, avx2_exact::dot_lanes, avx2_exact::expf_lanes, avx2_exact::Lanes;
using simd::avx2::kLanes;
// Rows of up to 63 floats take at most one of the dot product's SIMD steps.
constexpr int64_t kMaxWidth = 63;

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
                                                                 int64_t /*dk*/, int nchunks, const __m256* kmask,
                                                                 __m256* kt) {
  for (int c = 0; c < nchunks; ++c) {
    __m256 r[kLanes];
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) {
      r[j] = simd::avx2::load_lanes(kcol + std::min<int64_t>(j, keys - 1) * kstride + c * kLanes, kmask[c]);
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

// The key and value rows one query head of one batch reads.
struct KvRows {
  const char* k;
  const char* v;
  size_t k_row;
  size_t v_row;
  KvRows(const Operands& o, int64_t iq2, int64_t iq3)
      : k(kv_bases(o, iq2, iq3).k), v(kv_bases(o, iq2, iq3).v), k_row(o.k->nb[1]), v_row(o.v->nb[1]) {}
  const float* key(int64_t ic) const { return reinterpret_cast<const float*>(k + ic * k_row); }
  const float* value(int64_t ic) const { return reinterpret_cast<const float*>(v + ic * v_row); }
};


// Query rows iq1 .. iq1 + 7 (fewer at the end: the spare lanes repeat the last row and
// are not written) of head iq2, batch iq3.
AVX2_EXACT_TARGET void attend_rows(const Operands& o, int64_t iq1, int64_t iq2, int64_t iq3) {
  const auto [dk, dv, n_kv] = o.dims();
  const int64_t rows = std::min<int64_t>(kLanes, o.q->ne[1] - iq1);
  // Lane l holds row iq1 + l's query; the spare lanes repeat the last.
  alignas(32) float qt[kMaxWidth][kLanes];
  for (int l = 0; l < kLanes; ++l) {
    const float* row = q_row(o.q, iq1 + std::min<int64_t>(l, rows - 1), iq2, iq3);
    for (int64_t d = 0; d < dk; ++d) qt[d][l] = row[d];
  }
  const KvRows kv{o, iq2, iq3};

  RowState st;
  st.m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  st.s = _mm256_setzero_ps();
  for (int64_t d = 0; d < dv; ++d) st.vkq[d] = _mm256_setzero_ps();
  const __m256 scale = _mm256_set1_ps(o.scale);
  const Lanes q_at{qt};

  constexpr int kKeys = 4;
  int64_t ic = 0;
  for (; ic + kKeys <= n_kv; ic += kKeys) {
    const float* vrow[kKeys];
    __m256 s[kKeys];
#pragma GCC unroll 8
    for (int j = 0; j < kKeys; ++j) {
      const float* kr = kv.key(ic + j);
      vrow[j] = kv.value(ic + j);
      s[j] = dot_lanes(Broadcast{kr}, q_at, dk);
    }
    softmax_steps<kKeys>(st, s, scale, vrow, dv);
  }
  for (; ic < n_kv; ++ic) {
    const float* kr = kv.key(ic);
    const float* vrow[1] = {kv.value(ic)};
    __m256 s[1] = {dot_lanes(Broadcast{kr}, q_at, dk)};
    softmax_steps<1>(st, s, scale, vrow, dv);
  }

  const __m256 zero_sum = _mm256_cmp_ps(st.s, _mm256_setzero_ps(), _CMP_EQ_OQ);
  const __m256 inv = _mm256_blendv_ps(_mm256_div_ps(_mm256_set1_ps(1.0f), st.s), _mm256_setzero_ps(), zero_sum);
  alignas(32) float out[kMaxWidth][kLanes];
  for (int64_t d = 0; d < dv; ++d) _mm256_store_ps(out[d], _mm256_mul_ps(st.vkq[d], inv));
  for (int64_t l = 0; l < rows; ++l) {
    float* row = dst_row(o.dst, iq1 + l, iq2, iq3);
    for (int64_t d = 0; d < dv; ++d) row[d] = out[d][l];
  }
}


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
