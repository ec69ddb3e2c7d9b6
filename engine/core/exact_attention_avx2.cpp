#include "engine/core/exact_attention_avx2.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/core/avx2_exact.h"
#include "engine/core/avx512.h"
#include "engine/core/exact_attention.h"
#include "engine/core/exact_attention_parts.h"
#include "ggml-cpu.h"
#include "ggml.h"

// This file is compiled without floating-point contraction (CMakeLists.txt): every fused
// multiply-add below is one ggml's or the C library's compiled code does, written out;
// every product followed by a sum is one they round twice.

namespace transcribe::exact_attention::avx2 {
namespace {

using namespace parts;

#define EXACT_AVX2 AVX2_EXACT_TARGET

using avx2_exact::Broadcast;
using avx2_exact::expf_lanes;
using avx2_exact::Columns;
using avx2_exact::dot_lanes;
using avx2_exact::kLanes;
using Lanes = avx2_exact::Lanes;
// Rows of up to 63 floats take at most one of the dot product's SIMD steps.
constexpr int64_t kMaxWidth = 63;



// The mask of an 8-lane step's first n lanes, as maskload and maskstore take it.
EXACT_AVX2 inline __m256i first_lanes(int64_t n) {
  const int32_t m = static_cast<int32_t>(std::clamp<int64_t>(n, 0, kLanes));
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(m), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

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

// The online softmax over kKeys keys for every lane, as the kernel steps through them
// for one row: a new maximum scales the accumulated values and sum by expf(old - new)
// and adds the key's values at weight 1; otherwise they enter at expf(s - max). The
// maxima chain first, so the keys' exponentials are independent of each other.
struct RowState {
  __m256 m;
  __m256 s;
  __m256 vkq[kMaxWidth];
};

template <int kKeys>
EXACT_AVX2 inline void softmax_steps(RowState& st, const __m256* dot, __m256 scale, const float* const* vrow,
                                     int64_t dv) {
  __m256 new_max[kKeys];
  __m256 arg[kKeys];
  int any_new_max = 0;
#pragma GCC unroll 8
  for (int j = 0; j < kKeys; ++j) {
    __m256 s = _mm256_mul_ps(dot[j], scale);
    s = _mm256_add_ps(s, _mm256_setzero_ps());  // the kernel adds its (absent) mask value
    new_max[j] = _mm256_cmp_ps(s, st.m, _CMP_GT_OQ);
    arg[j] = _mm256_blendv_ps(_mm256_sub_ps(s, st.m), _mm256_sub_ps(st.m, s), new_max[j]);
    st.m = _mm256_blendv_ps(st.m, s, new_max[j]);
    any_new_max |= _mm256_movemask_ps(new_max[j]);
  }
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 ms[kKeys];
  __m256 vs[kKeys];
#pragma GCC unroll 8
  for (int j = 0; j < kKeys; ++j) {
    const __m256 e = expf_lanes(arg[j]);
    ms[j] = _mm256_blendv_ps(one, e, new_max[j]);
    vs[j] = _mm256_blendv_ps(e, one, new_max[j]);
    st.s = _mm256_fmadd_ps(st.s, ms[j], vs[j]);
  }
  if (any_new_max == 0) {
    for (int64_t d = 0; d < dv; ++d) {
      __m256 x = st.vkq[d];
#pragma GCC unroll 8
      for (int j = 0; j < kKeys; ++j) x = _mm256_fmadd_ps(_mm256_set1_ps(vrow[j][d]), vs[j], x);
      st.vkq[d] = x;
    }
  } else {
    // Lanes without a new maximum scale by 1, which leaves them as they are.
    for (int64_t d = 0; d < dv; ++d) {
      __m256 x = st.vkq[d];
#pragma GCC unroll 8
      for (int j = 0; j < kKeys; ++j) {
        x = _mm256_mul_ps(x, ms[j]);
        x = _mm256_fmadd_ps(_mm256_set1_ps(vrow[j][d]), vs[j], x);
      }
      st.vkq[d] = x;
    }
  }
}

// Query rows iq1 .. iq1 + 7 (fewer at the end: the spare lanes repeat the last row and
// are not written) of head iq2, batch iq3.
EXACT_AVX2 void attend_rows(const Operands& o, int64_t iq1, int64_t iq2, int64_t iq3) {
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

// r[i][j] becomes r[j][i].
[[gnu::always_inline]] EXACT_AVX2 inline void transpose8(__m256* r) {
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

// One query row (a decoder step's) over 8 keys per pass: the keys' dot products side by
// side, one lane per key (each in ggml's order), then the softmax through the keys one
// after another as the kernel goes, their exponentials computed together after the chain
// of maxima. The accumulated values sit in up to eight vectors.
template <int kVecs>  // ceil(dv / 8): the accumulated values stay in registers
EXACT_AVX2 void attend_one_row(const Operands& o, int64_t iq1, int64_t iq2, int64_t iq3) {
  const ggml_tensor* k = o.k;
  const ggml_tensor* v = o.v;
  const auto [dk, dv, n_kv] = o.dims();
  const float* pq = q_row(o.q, iq1, iq2, iq3);
  const KvBases bases = kv_bases(o, iq2, iq3);
  const char* kbase = bases.k;
  const char* vbase = bases.v;
  const int64_t kstride = static_cast<int64_t>(k->nb[1] / sizeof(float));
  const int64_t vstride = static_cast<int64_t>(v->nb[1] / sizeof(float));

  constexpr int kMaxVecs = (kMaxWidth + kLanes - 1) / kLanes;
  __m256i vmask[kVecs];
  __m256 vkq[kVecs];
  for (int c = 0; c < kVecs; ++c) {
    vmask[c] = first_lanes(dv - c * kLanes);
    vkq[c] = _mm256_setzero_ps();
  }
  const int nchunks = static_cast<int>((dk + kLanes - 1) / kLanes);
  __m256i kmask[kMaxVecs];
  for (int c = 0; c < kMaxVecs; ++c) kmask[c] = first_lanes(dk - c * kLanes);
  float m = -std::numeric_limits<float>::infinity();
  float sum = 0.0f;
  alignas(32) __m256 kt[kMaxVecs * kLanes];
  const Columns k_at{kt};
  const Broadcast q_at{pq};
  for (int64_t ic = 0; ic < n_kv; ic += kLanes) {
    const int64_t keys = std::min<int64_t>(kLanes, n_kv - ic);
    const float* kcol = reinterpret_cast<const float*>(kbase + ic * k->nb[1]);
    // A step reads its cache from memory (the rest of the step has been through the
    // caches since): ask for this pass's values and the next pass's keys before the
    // loads that wait on them.
    for (int64_t j = 0; j < keys; ++j) {
      const char* vr = vbase + (ic + j) * v->nb[1];
      for (int64_t b = 0; b < dv * 4; b += 64) _mm_prefetch(vr + b, _MM_HINT_T0);
      _mm_prefetch(vr + dv * 4 - 1, _MM_HINT_T0);
    }
    for (int64_t j = 0; j < kLanes && ic + kLanes + j < n_kv; ++j) {
      const char* kr = kbase + (ic + kLanes + j) * k->nb[1];
      for (int64_t b = 0; b < dk * 4; b += 64) _mm_prefetch(kr + b, _MM_HINT_T0);
      _mm_prefetch(kr + dk * 4 - 1, _MM_HINT_T0);
    }
    // The keys' columns: a whole pass transposes 8 x 8 blocks of its rows; the spare
    // lanes of the last (part) pass read its last key again and are not used.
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
    __m256 sv = _mm256_mul_ps(dot_lanes(k_at, q_at, dk), _mm256_set1_ps(o.scale));
    sv = _mm256_add_ps(sv, _mm256_setzero_ps());  // the kernel adds its (absent) mask value
    alignas(32) float s[kLanes];
    alignas(32) float arg[kLanes] = {};
    _mm256_store_ps(s, sv);
    const uint32_t new_max = chain_maxima(s, keys, m, arg);
    // Key j's weights: a new maximum scales what came before by its exponential and
    // enters at 1; any other key enters at its exponential.
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256 rises = _mm256_castsi256_ps(
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int32_t>(new_max)), bit), bit));
    const __m256 e = expf_lanes(_mm256_load_ps(arg));
    const __m256 one = _mm256_set1_ps(1.0f);
    alignas(32) float scale_by[kLanes];
    alignas(32) float weight[kLanes];
    _mm256_store_ps(scale_by, _mm256_blendv_ps(one, e, rises));
    _mm256_store_ps(weight, _mm256_blendv_ps(e, one, rises));
    for (int64_t j = 0; j < keys; ++j) {
      const float* vrow = reinterpret_cast<const float*>(vbase) + (ic + j) * vstride;
      if ((new_max >> j) & 1) {
        const __m256 by = _mm256_set1_ps(scale_by[j]);
#pragma GCC unroll 8
        for (int c = 0; c < kVecs; ++c) vkq[c] = _mm256_mul_ps(vkq[c], by);
      }
      const __m256 w = _mm256_set1_ps(weight[j]);
#pragma GCC unroll 8
      for (int c = 0; c < kVecs; ++c) vkq[c] = _mm256_fmadd_ps(_mm256_maskload_ps(vrow + c * kLanes, vmask[c]), w, vkq[c]);
      sum = std::fma(sum, scale_by[j], weight[j]);
    }
  }
  const float inv = sum == 0.0f ? 0.0f : 1.0f / sum;
  float* row = dst_row(o.dst, iq1, iq2, iq3);
  for (int c = 0; c < kVecs; ++c) {
    _mm256_maskstore_ps(row + c * kLanes, vmask[c], _mm256_mul_ps(vkq[c], _mm256_set1_ps(inv)));
  }
}

using OneRow = void (*)(const Operands&, int64_t, int64_t, int64_t);
constexpr OneRow kOneRow[] = {attend_one_row<1>, attend_one_row<2>, attend_one_row<3>, attend_one_row<4>,
                              attend_one_row<5>, attend_one_row<6>, attend_one_row<7>, attend_one_row<8>};

EXACT_AVX2 void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const OneRow one_row = kOneRow[(dst->src[2]->ne[0] + kLanes - 1) / kLanes - 1];
  compute_share(dst, ith, nth, userdata, kLanes, one_row, attend_rows);
}

ggml_tensor* custom_op(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale, int n_tasks) {
  return parts::custom_op(ctx, q, k, v, scale, compute, n_tasks);
}

EXACT_AVX2 void expf_lanes8(const float* x, float* out) { _mm256_storeu_ps(out, expf_lanes(_mm256_loadu_ps(x))); }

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
