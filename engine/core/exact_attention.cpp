#include "engine/core/exact_attention.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "engine/core/exact_attention_avx2.h"
#include "engine/core/exact_attention_parts.h"
#include "engine/core/simd.h"
#include "ggml-cpu.h"
#include "ggml.h"

// This file is compiled without floating-point contraction (CMakeLists.txt): every fused
// multiply-add below is one ggml's or the C library's compiled code does, written out;
// every product followed by a sum is one they round twice.

namespace transcribe::exact_attention {
namespace {

#define EXACT_AVX512 __attribute__((target("avx512f,fma")))

constexpr int kLanes = 16;
// ggml's F32 dot product runs 64-float SIMD steps before its tail loop; rows narrower
// than that go through the tail alone, whose compiled order is reproduced here.
constexpr int64_t kMaxWidth = 63;

}  // namespace

// What ggml's build for AVX-512 rounds its own way (exact_attention_simd.h has the rest).
namespace avx512 {
namespace {

using namespace parts;
using simd::avx512::kLanes;

EXACT_AVX512 inline __m512d exp_core(__m512d xd) {
  const __m512d inv = _mm512_set1_pd(kInvLn2Times32);
  const __m512d shift = _mm512_set1_pd(kShift);
  const __m512d shifted = _mm512_fmadd_pd(inv, xd, shift);
  const __m512i ki = _mm512_castpd_si512(shifted);
  const __m512d kd = _mm512_sub_pd(shifted, shift);
  const __m512d r = _mm512_fmsub_pd(inv, xd, kd);
  const __m512d t_lo = _mm512_permutex2var_pd(_mm512_load_pd(kExp2Table), ki, _mm512_load_pd(kExp2Table + 8));
  const __m512d t_hi = _mm512_permutex2var_pd(_mm512_load_pd(kExp2Table + 16), ki, _mm512_load_pd(kExp2Table + 24));
  const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
  const __m512i t = _mm512_add_epi64(_mm512_castpd_si512(_mm512_mask_blend_pd(upper, t_lo, t_hi)),
                                     _mm512_slli_epi64(ki, 52 - 5));
  const __m512d s = _mm512_castsi512_pd(t);
  const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(kPoly0), r, _mm512_set1_pd(kPoly1));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(kPoly2), _mm512_set1_pd(1.0));
  y = _mm512_fmadd_pd(z, r2, y);
  return _mm512_mul_pd(y, s);
}

// The lanes off the fast path (-inf at every row's first key, overflow, underflow, NaN)
// take the library itself.
[[gnu::noinline]] EXACT_AVX512 __m512 expf_slow(__m512 x, __m512 y, __mmask16 slow) {
  alignas(64) float xs[kLanes];
  alignas(64) float ys[kLanes];
  _mm512_store_ps(xs, x);
  _mm512_store_ps(ys, y);
  for (int l = 0; l < kLanes; ++l) {
    if ((slow >> l) & 1) ys[l] = xs[l] == -std::numeric_limits<float>::infinity() ? 0.0f : std::exp(xs[l]);
  }
  return _mm512_load_ps(ys);
}

EXACT_AVX512 inline __m512 expf_lanes(__m512 x) {
  const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(x));
  const __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1)));
  const __m256 y_lo = _mm512_cvtpd_ps(exp_core(lo));
  const __m256 y_hi = _mm512_cvtpd_ps(exp_core(hi));
  const __m512 y = _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(y_lo)), _mm256_castps_pd(y_hi), 1));
  const __m512i top = _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(x), 20), _mm512_set1_epi32(0x7ff));
  const __mmask16 slow = _mm512_cmpge_epu32_mask(top, _mm512_set1_epi32(kSlowTop12));
  if (slow != 0) [[unlikely]] return expf_slow(x, y, slow);
  return y;
}


// Dot products of kKeys keys with the 16 query rows (qt: [dk][16], one lane per row),
// each lane in ggml's order; the keys' chains interleave so their sums overlap.
template <int kKeys>
EXACT_AVX512 inline void row_dots(const float (*qt)[kLanes], const float* const* krow, int64_t dk, __m512* out) {
  const int64_t fuse_at = fused_from(dk);
  __m512 acc[kKeys];
#pragma GCC unroll 8
  for (int j = 0; j < kKeys; ++j) acc[j] = _mm512_setzero_ps();
  int64_t d = 0;
  for (; d < fuse_at; ++d) {
    const __m512 qd = _mm512_load_ps(qt[d]);
#pragma GCC unroll 8
    for (int j = 0; j < kKeys; ++j) acc[j] = _mm512_add_ps(acc[j], _mm512_mul_ps(_mm512_set1_ps(krow[j][d]), qd));
  }
  for (; d < dk; ++d) {
    const __m512 qd = _mm512_load_ps(qt[d]);
#pragma GCC unroll 8
    for (int j = 0; j < kKeys; ++j) acc[j] = _mm512_fmadd_ps(_mm512_set1_ps(krow[j][d]), qd, acc[j]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < kKeys; ++j) out[j] = acc[j];
}

[[gnu::always_inline]] EXACT_AVX512 inline __m512 unpack_lo_pairs(__m512 a, __m512 b) {
  return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}
[[gnu::always_inline]] EXACT_AVX512 inline __m512 unpack_hi_pairs(__m512 a, __m512 b) {
  return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}

// r[i][j] becomes r[j][i].
[[gnu::always_inline]] EXACT_AVX512 inline void transpose16(__m512* r) {
  __m512 t[kLanes];
  for (int i = 0; i < kLanes; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < kLanes; i += 4) {
    r[i] = unpack_lo_pairs(t[i], t[i + 2]);
    r[i + 1] = unpack_hi_pairs(t[i], t[i + 2]);
    r[i + 2] = unpack_lo_pairs(t[i + 1], t[i + 3]);
    r[i + 3] = unpack_hi_pairs(t[i + 1], t[i + 3]);
  }
  for (int h = 0; h < kLanes; h += 8) {
    for (int j = 0; j < 4; ++j) {
      t[h + j] = _mm512_shuffle_f32x4(r[h + j], r[h + j + 4], 0x88);
      t[h + j + 4] = _mm512_shuffle_f32x4(r[h + j], r[h + j + 4], 0xdd);
    }
  }
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0x88);
    r[j + 8] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0xdd);
  }
}

// The keys' dot products with one query row, a key a lane, in ggml's order.
[[gnu::always_inline]] EXACT_AVX512 inline __m512 column_dot(const __m512* kt, const float* pq, int64_t dk) {
  const int64_t fuse_at = fused_from(dk);
  __m512 acc = _mm512_setzero_ps();
  int64_t d = 0;
  for (; d < fuse_at; ++d) acc = _mm512_add_ps(acc, _mm512_mul_ps(kt[d], _mm512_set1_ps(pq[d])));
  for (; d < dk; ++d) acc = _mm512_fmadd_ps(kt[d], _mm512_set1_ps(pq[d]), acc);
  return acc;
}

// A pass's keys as columns, kt[d] holding each key's d-th value a lane: a whole pass
// transposes 16 x 16 blocks of its rows, the last (part) pass gathers them (its spare
// lanes read the last key again and are not used).
[[gnu::always_inline]] EXACT_AVX512 inline void key_columns(const float* kcol, int64_t keys, int64_t kstride,
                                                            int64_t dk, int nchunks, const __mmask16* kmask,
                                                            __m512* kt) {
  if (keys == kLanes) {
    for (int c = 0; c < nchunks; ++c) {
      __m512 r[kLanes];
#pragma GCC unroll 16
      for (int j = 0; j < kLanes; ++j) r[j] = _mm512_maskz_loadu_ps(kmask[c], kcol + j * kstride + c * kLanes);
      transpose16(r);
#pragma GCC unroll 16
      for (int j = 0; j < kLanes; ++j) kt[c * kLanes + j] = r[j];
    }
  } else {
    const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i index = _mm512_mullo_epi32(_mm512_min_epi32(lane, _mm512_set1_epi32(static_cast<int32_t>(keys - 1))),
                                             _mm512_set1_epi32(static_cast<int32_t>(kstride)));
    for (int64_t d = 0; d < dk; ++d) kt[d] = _mm512_i32gather_ps(index, kcol + d, 4);
  }
}

}  // namespace
}  // namespace avx512

}  // namespace transcribe::exact_attention

#define SIMD_BODY "engine/core/exact_attention_simd.h"
#define SIMD_AVX512_TARGET EXACT_AVX512
#include "engine/core/simd_forms.h"

namespace transcribe::exact_attention::avx512 {
namespace {

// Query rows iq1 .. iq1 + 15 (fewer at the end: the spare lanes repeat the last row and
// are not written) of head iq2, batch iq3.
EXACT_AVX512 void attend_rows(const Operands& o, int64_t iq1, int64_t iq2, int64_t iq3) {
  const ggml_tensor* q = o.q;
  const ggml_tensor* k = o.k;
  const ggml_tensor* v = o.v;
  const auto [dk, dv, n_kv] = o.dims();
  const int64_t rows = std::min<int64_t>(kLanes, q->ne[1] - iq1);

  alignas(64) float qt[kMaxWidth][kLanes];
  for (int l = 0; l < kLanes; ++l) {
    const float* pq = q_row(q, iq1 + std::min<int64_t>(l, rows - 1), iq2, iq3);
    for (int64_t d = 0; d < dk; ++d) qt[d][l] = pq[d];
  }
  // Plain locals: clang's OpenMP mode cannot capture a structured binding in a lambda.
  const KvBases bases = kv_bases(o, iq2, iq3);
  const char* kbase = bases.k;
  const char* vbase = bases.v;
  auto key = [&](int64_t ic) { return reinterpret_cast<const float*>(kbase + ic * k->nb[1]); };
  auto value = [&](int64_t ic) { return reinterpret_cast<const float*>(vbase + ic * v->nb[1]); };

  RowState st;
  st.m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  st.s = _mm512_setzero_ps();
  for (int64_t d = 0; d < dv; ++d) st.vkq[d] = _mm512_setzero_ps();
  const __m512 scale = _mm512_set1_ps(o.scale);

  constexpr int kKeys = 4;
  int64_t ic = 0;
  for (; ic + kKeys <= n_kv; ic += kKeys) {
    const float* krow[kKeys];
#pragma GCC unroll 8
    for (int j = 0; j < kKeys; ++j) krow[j] = key(ic + j);
    const float* vrow[kKeys];
#pragma GCC unroll 8
    for (int j = 0; j < kKeys; ++j) vrow[j] = value(ic + j);
    __m512 s[kKeys];
    row_dots<kKeys>(qt, krow, dk, s);
    softmax_steps<kKeys>(st, s, scale, vrow, dv);
  }
  for (; ic < n_kv; ++ic) {
    const float* krow[1] = {key(ic)};
    const float* vrow[1] = {value(ic)};
    __m512 s[1];
    row_dots<1>(qt, krow, dk, s);
    softmax_steps<1>(st, s, scale, vrow, dv);
  }

  const __mmask16 zero_sum = _mm512_cmp_ps_mask(st.s, _mm512_setzero_ps(), _CMP_EQ_OQ);
  const __m512 inv = _mm512_mask_blend_ps(zero_sum, _mm512_div_ps(_mm512_set1_ps(1.0f), st.s), _mm512_setzero_ps());
  alignas(64) float out[kMaxWidth][kLanes];
  for (int64_t d = 0; d < dv; ++d) _mm512_store_ps(out[d], _mm512_mul_ps(st.vkq[d], inv));
  for (int64_t l = 0; l < rows; ++l) {
    float* row = dst_row(o.dst, iq1 + l, iq2, iq3);
    for (int64_t d = 0; d < dv; ++d) row[d] = out[d][l];
  }
}

}  // namespace
}  // namespace transcribe::exact_attention::avx512

namespace transcribe::exact_attention {
namespace {

using namespace parts;

ggml_tensor* custom_op(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale, int n_tasks) {
  return parts::custom_op(ctx, q, k, v, scale, avx512::compute, n_tasks);
}

EXACT_AVX512 void expf_lanes16(const float* x, float* out) {
  _mm512_storeu_ps(out, avx512::expf_lanes(_mm512_loadu_ps(x)));
}

bool agrees_with_ggml(int64_t dk, int64_t dv) {
  return checked_once(std::pair{dk, dv}, [&] {
    return parts::attention_agrees(dk, dv, 20, [](ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                                 float scale) { return custom_op(ctx, q, k, v, scale, 1); });
  });
}

}  // namespace

void fill_uniform(ggml_tensor* t, uint32_t& state, float spread) {
  auto* f = static_cast<float*>(t->data);
  for (int64_t i = 0; i < ggml_nelements(t); ++i) {
    state = state * 1664525u + 1013904223u;
    f[i] = 2.0f * spread * static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - spread;
  }
}

bool computes_alike(const std::function<TensorPairs(ggml_context*)>& build) {
  ggml_init_params ip{size_t{8} << 20, nullptr, false};
  const std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(ip), ggml_free);
  if (ctx == nullptr) return false;
  const TensorPairs pairs = build(ctx.get());
  ggml_cgraph* gf = ggml_new_graph(ctx.get());
  for (const auto& [want, got] : pairs) {
    ggml_build_forward_expand(gf, want);
    ggml_build_forward_expand(gf, got);
  }
  bool agrees = !pairs.empty() && ggml_graph_compute_with_ctx(ctx.get(), gf, 1) == GGML_STATUS_SUCCESS;
  for (const auto& [want, got] : pairs) {
    const size_t n = ggml_nbytes(want);
    agrees = agrees && ggml_nbytes(got) == n && std::memcmp(want->data, got->data, n) == 0;
  }
  return agrees;
}

bool supported() {
  static const bool ok = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("fma")) return false;
    // ggml's dot product takes 64-float steps (the order reproduced here) only when its
    // CPU backend was compiled for AVX-512.
    if (ggml_cpu_has_avx512() == 0 || ggml_cpu_has_fma() == 0) return false;
    return parts::expf_agrees(expf_lanes16, kLanes);
  }();
  return ok;
}

bool exact(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v) {
  if (q == nullptr || k == nullptr || v == nullptr) return false;
  if (q->type != GGML_TYPE_F32 || k->type != GGML_TYPE_F32 || v->type != GGML_TYPE_F32) return false;
  const int64_t dk = k->ne[0];
  const int64_t dv = v->ne[0];
  if (dk < 1 || dk > kMaxWidth || dv < 1 || dv > kMaxWidth || q->ne[0] != dk) return false;
  if (q->nb[0] != sizeof(float) || k->nb[0] != sizeof(float) || v->nb[0] != sizeof(float)) return false;
  if (k->ne[1] != v->ne[1] || k->ne[1] < 1 || q->ne[1] < 1) return false;
  if (k->ne[2] < 1 || v->ne[2] < 1 || q->ne[2] % k->ne[2] != 0 || q->ne[2] % v->ne[2] != 0) return false;
  if (k->ne[3] < 1 || v->ne[3] < 1 || q->ne[3] % k->ne[3] != 0 || q->ne[3] % v->ne[3] != 0) return false;
  // One query row over a long cache: ggml splits the keys over its threads instead.
  if (q->ne[1] == 1 && q->ne[3] == 1 && k->ne[1] >= 512) return false;
  // Widths of whole 16-float vectors take ggml's tiled kernel, which rounds otherwise.
  if (supported()) return dv % kLanes != 0 && agrees_with_ggml(dk, dv);
  return avx2::takes_widths(dk, dv);
}

bool kernel_supported() { return supported() || avx2::supported(); }

ggml_tensor* flash_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
  if (!exact(q, k, v)) {
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    return out;
  }
  return supported() ? custom_op(ctx, q, k, v, scale, GGML_N_TASKS_MAX)
                     : avx2::flash_attn_op(ctx, q, k, v, scale, GGML_N_TASKS_MAX);
}

void expf16(const float* x, float* out) { expf_lanes16(x, out); }

}  // namespace transcribe::exact_attention
