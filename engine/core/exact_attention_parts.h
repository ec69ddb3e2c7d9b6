#pragma once
// What both forms of the exact attention kernel (exact_attention.cpp for AVX-512,
// exact_attention_avx2.cpp for AVX2) share: the C library's expf constants, the operands
// and their row addressing, and the self-checks' inputs. Internal to those two files.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/core/exact_attention.h"
#include "ggml.h"

namespace transcribe::exact_attention::parts {

// The C library's expf (x86-64, its FMA variant, chosen on every CPU with AVX2 and FMA):
// x as a double, k = round(x * 32 / ln 2) by the shift trick, 2^(k/32) from a 32-entry
// table, a cubic in the remainder, all in double, rounded to float once at the end. The
// constants are the library's own.
alignas(64) constexpr uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
constexpr double kInvLn2Times32 = std::bit_cast<double>(uint64_t{0x40471547652b82fe});
constexpr double kShift = std::bit_cast<double>(uint64_t{0x4338000000000000});  // 0x1.8p52
constexpr double kPoly0 = std::bit_cast<double>(uint64_t{0x3ebc6af84b912394});
constexpr double kPoly1 = std::bit_cast<double>(uint64_t{0x3f2ebfce50fac4f3});
constexpr double kPoly2 = std::bit_cast<double>(uint64_t{0x3f962e42ff0c52d6});
// |x| >= 88 (the exponent field's top 12 bits at or above 88.0f's) and NaN leave the
// library's fast path.
constexpr uint32_t kSlowTop12 = 0x42b;

// The lanes off expf's fast path (bit l of `slow`: -inf at every row's first key,
// overflow, underflow, NaN) take the library itself.
inline void expf_off_fast_path(const float* x, float* y, uint32_t slow, int lanes) {
  for (int l = 0; l < lanes; ++l) {
    if ((slow >> l) & 1) y[l] = x[l] == -std::numeric_limits<float>::infinity() ? 0.0f : std::exp(x[l]);
  }
}

// Key width, value width and number of keys, which every kernel reads first.
struct Dims {
  int64_t dk;
  int64_t dv;
  int64_t n_kv;
};

struct Operands {
  const ggml_tensor* q;
  const ggml_tensor* k;
  const ggml_tensor* v;
  ggml_tensor* dst;
  float scale;
  Dims dims() const { return {k->ne[0], v->ne[0], k->ne[1]}; }
};

// Row iq1 of query head iq2, batch iq3.
inline const float* q_row(const ggml_tensor* q, int64_t iq1, int64_t iq2, int64_t iq3) {
  return reinterpret_cast<const float*>(static_cast<const char*>(q->data) + iq1 * q->nb[1] + iq2 * q->nb[2] +
                                        iq3 * q->nb[3]);
}

// The first key and value rows query head iq2 of batch iq3 reads: ggml lets fewer key
// and value heads (and batches) serve the query's, each over a run of them.
struct KvBases {
  const char* k;
  const char* v;
};
inline KvBases kv_bases(const Operands& o, int64_t iq2, int64_t iq3) {
  const ggml_tensor* q = o.q;
  const ggml_tensor* k = o.k;
  const ggml_tensor* v = o.v;
  const int64_t ik2 = iq2 / (q->ne[2] / k->ne[2]);
  const int64_t ik3 = iq3 / (q->ne[3] / k->ne[3]);
  const int64_t iv2 = iq2 / (q->ne[2] / v->ne[2]);
  const int64_t iv3 = iq3 / (q->ne[3] / v->ne[3]);
  return {static_cast<const char*>(k->data) + ik2 * k->nb[2] + ik3 * k->nb[3],
          static_cast<const char*>(v->data) + iv2 * v->nb[2] + iv3 * v->nb[3]};
}

// The result row of query row iq1, head iq2, batch iq3: the result is
// [dv, heads, rows, batch], the kernel's permute(0, 2, 1, 3).
inline float* dst_row(const ggml_tensor* dst, int64_t iq1, int64_t iq2, int64_t iq3) {
  return reinterpret_cast<float*>(static_cast<char*>(dst->data) +
                                  (iq3 * dst->ne[2] * dst->ne[1] + iq2 + iq1 * dst->ne[1]) * dst->nb[1]);
}

// The chain of maxima of one row's softmax over `keys` scores s (a pass of the
// keys-in-lanes kernel): bit j of the result says key j set a new maximum m, and arg[j]
// is what expf takes for it (old - new maximum where it did, s - maximum otherwise).
inline uint32_t chain_maxima(const float* s, int64_t keys, float& m, float* arg) {
  uint32_t new_max = 0;
  for (int64_t j = 0; j < keys; ++j) {
    if (s[j] > m) {
      new_max |= 1u << j;
      arg[j] = m - s[j];
      m = s[j];
    } else {
      arg[j] = s[j] - m;
    }
  }
  return new_max;
}

// Fewer query rows than this per head (a decoder step has one) put keys in the lanes
// rather than rows.
constexpr int64_t kRowsForRowLanes = 4;

// ggml's custom-operation entry for a kernel of `lanes` lanes: every thread takes an even
// share of the groups of `lanes` rows, calling rows(o, first row, head, batch), or of
// the rows one at a time (one_row, same arguments); a row's result does not depend on
// which thread computes it. The scale travels in the user pointer's bits.
template <class OneRow, class Rows>
inline void compute_share(ggml_tensor* dst, int ith, int nth, void* userdata, int64_t lanes, OneRow one_row,
                          Rows rows_fn) {
  Operands o{dst->src[0], dst->src[1], dst->src[2], dst, 0.0f};
  o.scale = std::bit_cast<float>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata)));
  const int64_t rows = o.q->ne[1];
  const int64_t per_head = rows < kRowsForRowLanes ? rows : (rows + lanes - 1) / lanes;
  const int64_t units = per_head * o.q->ne[2] * o.q->ne[3];
  const int64_t begin = units * ith / nth;
  const int64_t end = units * (ith + 1) / nth;
  for (int64_t u = begin; u < end; ++u) {
    const int64_t iq3 = u / (per_head * o.q->ne[2]);
    const int64_t rest = u - iq3 * per_head * o.q->ne[2];
    if (rows < kRowsForRowLanes) {
      one_row(o, rest % per_head, rest / per_head, iq3);
    } else {
      rows_fn(o, (rest % per_head) * lanes, rest / per_head, iq3);
    }
  }
}

// The custom operation of a kernel's entry: [dv, heads, rows, batch] from q, k, v.
inline ggml_tensor* custom_op(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                              ggml_custom_op_t compute, int n_tasks) {
  ggml_tensor* args[] = {q, k, v};
  // The scale travels in the user pointer's bits: the graph may outlive anything we own.
  void* userdata = reinterpret_cast<void*>(static_cast<uintptr_t>(std::bit_cast<uint32_t>(scale)));
  return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3], args, 3, compute, n_tasks,
                        userdata);
}

// Whether expf_n (expf of `lanes` floats at once, lanes <= 16) rounds as the library on
// a spread of arguments over the softmax's range (all of them at or below zero) and the
// library's edges: checked once before a kernel is trusted.
inline bool expf_agrees(void (*expf_n)(const float*, float*), int lanes) {
  constexpr int kMax = 16;
  alignas(64) float x[kMax] = {};
  alignas(64) float y[kMax] = {};
  uint32_t state = 12345;
  for (int round = 0; round < 16384 / lanes; ++round) {
    for (int l = 0; l < lanes; ++l) {
      state = state * 1664525u + 1013904223u;
      x[l] = -110.0f * static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    }
    if (round == 0) {
      x[0] = 0.0f;
      x[1] = -0.0f;
      x[2] = -std::numeric_limits<float>::infinity();
      x[3] = std::numeric_limits<float>::quiet_NaN();
      x[4] = -0x1.9fe368p6f;
      x[5] = -0x1.9d1d9ep6f;
      x[6] = -88.0f;
      x[7] = std::numeric_limits<float>::denorm_min();
    }
    expf_n(x, y);
    for (int l = 0; l < lanes; ++l) {
      if (std::bit_cast<uint32_t>(y[l]) != std::bit_cast<uint32_t>(std::exp(x[l]))) return false;
    }
  }
  return true;
}

// The order of rounding a kernel reproduces is that of ggml's compiled code, which
// another compiler or ggml version could change. Before a kernel is trusted with a
// width, a small attention (`rows` query rows: a full and a part group of them, over
// keys not a multiple of the block, and a lone row) is computed by ggml and by
// ours(ctx, q, k, v, scale), and the bits compared.
template <class Ours>
bool attention_agrees(int64_t dk, int64_t dv, int64_t rows, Ours ours) {
  return computes_alike([&](ggml_context* ctx) {
    constexpr int64_t kKeys = 37, kHeads = 2;
    uint32_t state = 2024;
    auto filled = [&](int64_t width, int64_t n) {
      ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, n, kHeads);
      fill_uniform(t, state, 2.0f);
      return t;
    };
    ggml_tensor* q = filled(dk, rows);
    ggml_tensor* k = filled(dk, kKeys);
    ggml_tensor* v = filled(dv, kKeys);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    ggml_tensor* one = filled(dk, 1);
    TensorPairs both;
    for (ggml_tensor* r : {q, one}) {  // both kernels: rows in the lanes and keys in the lanes
      ggml_tensor* want = ggml_flash_attn_ext(ctx, r, k, v, nullptr, scale, 0.0f, 0.0f);
      ggml_flash_attn_ext_set_prec(want, GGML_PREC_F32);
      both.emplace_back(want, ours(ctx, r, k, v, scale));
    }
    return both;
  });
}

}  // namespace transcribe::exact_attention::parts
