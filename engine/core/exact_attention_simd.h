// The exact flash attention's kernel for one vector width (no include guard:
// exact_attention.cpp includes it for AVX-512, exact_attention_avx2.cpp for AVX2, with
// SIMD_FORM and SIMD_TARGET naming the width; engine/core/simd.h says how). Before the
// inclusion each defines, for its width, what ggml's build for it rounds its own way:
// expf_lanes (the C library's expf a lane each), key_columns (a pass's keys turned into
// columns, one key a lane) and column_dot (those columns' dot products with one query
// row), plus kMaxWidth, the widest row taken; after it, attend_rows.
//
// The file that includes it is compiled without floating-point contraction: every fused
// multiply-add below is one ggml's compiled code does, written out; every product
// followed by a sum is one it rounds twice.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/core/exact_attention_parts.h"
#include "engine/core/simd.h"
#include "ggml.h"

namespace transcribe::exact_attention::SIMD_FORM {
namespace {

// Declared here, so that no name of the enclosing namespaces hides the width's own.
using parts::chain_maxima, parts::compute_share, parts::dst_row, parts::kv_bases, parts::KvBases, parts::Operands,
    parts::q_row;
using simd::SIMD_FORM::Floats, simd::SIMD_FORM::Mask, simd::SIMD_FORM::kLanes, simd::SIMD_FORM::zero,
    simd::SIMD_FORM::set1, simd::SIMD_FORM::load, simd::SIMD_FORM::store, simd::SIMD_FORM::add, simd::SIMD_FORM::sub,
    simd::SIMD_FORM::mul, simd::SIMD_FORM::fmadd, simd::SIMD_FORM::greater, simd::SIMD_FORM::blend,
    simd::SIMD_FORM::lane_bits, simd::SIMD_FORM::first_lanes, simd::SIMD_FORM::load_lanes, simd::SIMD_FORM::store_lanes;

// The online softmax over kKeys keys for every lane, as the kernel steps through them
// for one row: a new maximum scales the accumulated values and sum by expf(old - new)
// and adds the key's values at weight 1; otherwise they enter at expf(s - max). The
// maxima chain first, so the keys' exponentials are independent of each other and the
// accumulated values pass through registers once per block rather than once per key.
struct RowState {
  Floats m;
  Floats s;
  Floats vkq[kMaxWidth];
};

template <int kKeys>
SIMD_TARGET inline void softmax_steps(RowState& st, const Floats* dot, Floats scale, const float* const* vrow,
                                      int64_t dv) {
  Mask new_max[kKeys];
  Floats arg[kKeys];
  int any_new_max = 0;
#pragma GCC unroll 8
  for (int j = 0; j < kKeys; ++j) {
    Floats s = mul(dot[j], scale);
    s = add(s, zero());  // the kernel adds its (absent) mask value
    new_max[j] = greater(s, st.m);
    arg[j] = blend(new_max[j], sub(s, st.m), sub(st.m, s));
    st.m = blend(new_max[j], st.m, s);
    any_new_max |= lane_bits(new_max[j]);
  }
  const Floats one = set1(1.0f);
  Floats ms[kKeys];
  Floats vs[kKeys];
#pragma GCC unroll 8
  for (int j = 0; j < kKeys; ++j) {
    const Floats e = expf_lanes(arg[j]);
    ms[j] = blend(new_max[j], one, e);
    vs[j] = blend(new_max[j], e, one);
    st.s = fmadd(st.s, ms[j], vs[j]);
  }
  if (any_new_max == 0) {
    for (int64_t d = 0; d < dv; ++d) {
      Floats x = st.vkq[d];
#pragma GCC unroll 8
      for (int j = 0; j < kKeys; ++j) x = fmadd(set1(vrow[j][d]), vs[j], x);
      st.vkq[d] = x;
    }
  } else {
    // Lanes without a new maximum scale by 1, which leaves them as they are.
    for (int64_t d = 0; d < dv; ++d) {
      Floats x = st.vkq[d];
#pragma GCC unroll 8
      for (int j = 0; j < kKeys; ++j) {
        x = mul(x, ms[j]);
        x = fmadd(set1(vrow[j][d]), vs[j], x);
      }
      st.vkq[d] = x;
    }
  }
}

// Query rows iq1 .. iq1 + kLanes - 1 of head iq2, batch iq3, through softmax_steps: each
// width's own, after this body (how its loop of dot products stays in registers is
// the compiler's, and it keeps them there only in the form written for the width).
SIMD_TARGET void attend_rows(const Operands& o, int64_t iq1, int64_t iq2, int64_t iq3);

// Registers of a row of up to kMaxWidth floats.
constexpr int kMaxVecs = static_cast<int>((kMaxWidth + kLanes - 1) / kLanes);

// One query row (a decoder step's) over kLanes keys per pass: the keys' dot products side
// by side, one lane per key (each in ggml's order), then the softmax through the keys
// one after another as the kernel goes, their exponentials computed together after the
// chain of maxima. The accumulated values sit in up to kMaxVecs registers.
template <int kVecs>  // ceil(dv / kLanes): the accumulated values stay in registers
SIMD_TARGET void attend_one_row(const Operands& o, int64_t iq1, int64_t iq2, int64_t iq3) {
  const ggml_tensor* k = o.k;
  const ggml_tensor* v = o.v;
  const auto [dk, dv, n_kv] = o.dims();
  const float* pq = q_row(o.q, iq1, iq2, iq3);
  const KvBases bases = kv_bases(o, iq2, iq3);
  const char* kbase = bases.k;
  const char* vbase = bases.v;
  const int64_t kstride = static_cast<int64_t>(k->nb[1] / sizeof(float));
  const int64_t vstride = static_cast<int64_t>(v->nb[1] / sizeof(float));

  Mask vmask[kVecs];
  Floats vkq[kVecs];
  for (int c = 0; c < kVecs; ++c) {
    vmask[c] = first_lanes(dv - c * kLanes);
    vkq[c] = zero();
  }
  const int nchunks = static_cast<int>((dk + kLanes - 1) / kLanes);
  Mask kmask[kMaxVecs];
  for (int c = 0; c < kMaxVecs; ++c) kmask[c] = first_lanes(dk - c * kLanes);
  float m = -std::numeric_limits<float>::infinity();
  float sum = 0.0f;
  alignas(64) Floats kt[kMaxVecs * kLanes];
  for (int64_t ic = 0; ic < n_kv; ic += kLanes) {
    const int64_t keys = std::min<int64_t>(kLanes, n_kv - ic);
    const auto* kcol = reinterpret_cast<const float*>(kbase + ic * k->nb[1]);
    // A step reads its cache from memory (the rest of the step has been through the
    // caches since), one row of keys' values after another: ask for this pass's values
    // and the next pass's keys before the loads that wait on them.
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
    key_columns(kcol, keys, kstride, dk, nchunks, kmask, kt);
    Floats sv = mul(column_dot(kt, pq, dk), set1(o.scale));
    sv = add(sv, zero());  // the kernel adds its (absent) mask value
    alignas(64) float s[kLanes];
    alignas(64) float arg[kLanes] = {};
    store(s, sv);
    const uint32_t new_max = chain_maxima(s, keys, m, arg);
    alignas(64) float e[kLanes];
    store(e, expf_lanes(load(arg)));
    // Key j's weights: a new maximum scales what came before by its exponential and
    // enters at 1; any other key enters at its exponential.
    for (int64_t j = 0; j < keys; ++j) {
      const bool nm = (new_max >> j) & 1;
      const float ms = nm ? e[j] : 1.0f;
      const float vs = nm ? 1.0f : e[j];
      const float* vrow = reinterpret_cast<const float*>(vbase) + (ic + j) * vstride;
      const Floats vsv = set1(vs);
      if (nm) {
        const Floats msv = set1(ms);
#pragma GCC unroll 8
        for (int c = 0; c < kVecs; ++c) vkq[c] = mul(vkq[c], msv);
      }
#pragma GCC unroll 8
      for (int c = 0; c < kVecs; ++c) vkq[c] = fmadd(load_lanes(vrow + c * kLanes, vmask[c]), vsv, vkq[c]);
      sum = std::fma(sum, ms, vs);
    }
  }
  const float inv = sum == 0.0f ? 0.0f : 1.0f / sum;
  float* row = dst_row(o.dst, iq1, iq2, iq3);
  for (int c = 0; c < kVecs; ++c) store_lanes(row + c * kLanes, vmask[c], mul(vkq[c], set1(inv)));
}

using OneRow = void (*)(const Operands&, int64_t, int64_t, int64_t);
template <size_t... kVecs>
constexpr std::array<OneRow, sizeof...(kVecs)> one_row_forms(std::index_sequence<kVecs...>) {
  return {attend_one_row<static_cast<int>(kVecs) + 1>...};
}
// attend_one_row for each count of registers a row of values takes.
constexpr auto kOneRow = one_row_forms(std::make_index_sequence<kMaxVecs>());

// ggml's custom-operation entry.
SIMD_TARGET void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const OneRow one_row = kOneRow[(dst->src[2]->ne[0] + kLanes - 1) / kLanes - 1];
  compute_share(dst, ith, nth, userdata, kLanes, one_row, attend_rows);
}

}  // namespace
}  // namespace transcribe::exact_attention::SIMD_FORM
