#include "engine/families/whisper/encoder_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/core/avx512.h"
#include "engine/core/exact_attention.h"
#include "engine/core/host_tensor.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::whisper {
namespace {

#define ENC_ATTN_AVX512 __attribute__((target("avx512f,fma")))

constexpr int64_t kLanes = 16;
constexpr int64_t kWidth = 64;               // a head's width
constexpr int64_t kVecs = kWidth / kLanes;   // vectors per head row
constexpr int64_t kRows = 6;                 // queries a thread takes at a time
constexpr int64_t kKeys = 64;                // keys per block
constexpr int64_t kChunks = kKeys / kLanes;  // vectors per block of scores

// One block's scores of the six queries, sc[r][0, 64): queries (scaled) against the
// transposed keys' columns [j0, j0 + 64), lanes past the keys' end zero. The
// accumulators live in registers only inside this function.
ENC_ATTN_AVX512 __attribute__((noinline)) void block_scores(const float (*qs)[kWidth], const float* kt, int64_t t_k,
                                                            int64_t j0, const __mmask16* live, float (*sc)[kKeys]) {
  __m512 s[kRows][kChunks];
  for (int64_t r = 0; r < kRows; ++r) {
    for (int64_t c = 0; c < kChunks; ++c) s[r][c] = _mm512_setzero_ps();
  }
  for (int64_t x = 0; x < kWidth; ++x) {
    const float* krow = kt + x * t_k + j0;
    __m512 kv[kChunks];
    for (int64_t c = 0; c < kChunks; ++c) kv[c] = _mm512_maskz_loadu_ps(live[c], krow + c * kLanes);
    for (int64_t r = 0; r < kRows; ++r) {
      const __m512 b = _mm512_set1_ps(qs[r][x]);
      for (int64_t c = 0; c < kChunks; ++c) s[r][c] = _mm512_fmadd_ps(b, kv[c], s[r][c]);
    }
  }
  for (int64_t r = 0; r < kRows; ++r) {
    for (int64_t c = 0; c < kChunks; ++c) _mm512_store_ps(sc[r] + c * kLanes, s[r][c]);
  }
}

// o[r] = o[r] * alpha[r] + sum over the block's n keys of p[r][j] * v row j0 + j.
ENC_ATTN_AVX512 __attribute__((noinline)) void block_values(const float (*p)[kKeys], const float* v, int64_t d,
                                                            int64_t j0, int64_t n, const float* alpha,
                                                            float (*o)[kWidth]) {
  __m512 acc[kRows][kVecs];
  for (int64_t r = 0; r < kRows; ++r) {
    const __m512 a = _mm512_set1_ps(alpha[r]);
    for (int64_t c = 0; c < kVecs; ++c) acc[r][c] = _mm512_mul_ps(_mm512_load_ps(o[r] + c * kLanes), a);
  }
  for (int64_t j = 0; j < n; ++j) {
    const float* vrow = v + (j0 + j) * d;
    __m512 vv[kVecs];
    for (int64_t c = 0; c < kVecs; ++c) vv[c] = _mm512_loadu_ps(vrow + c * kLanes);
    for (int64_t r = 0; r < kRows; ++r) {
      const __m512 w = _mm512_set1_ps(p[r][j]);
      for (int64_t c = 0; c < kVecs; ++c) acc[r][c] = _mm512_fmadd_ps(w, vv[c], acc[r][c]);
    }
  }
  for (int64_t r = 0; r < kRows; ++r) {
    for (int64_t c = 0; c < kVecs; ++c) _mm512_store_ps(o[r] + c * kLanes, acc[r][c]);
  }
}

// Queries [r0, r0 + rows) of one head. q, v and out point at the head's first column of
// rows `d` floats apart; kt at the head's transposed keys, [kWidth][t_k].
ENC_ATTN_AVX512 void query_tile(const float* q, const float* kt, const float* v, float* out, int64_t d, int64_t t_k,
                                int64_t r0, int64_t rows, float scale) {
  alignas(64) float qs[kRows][kWidth];
  for (int64_t r = 0; r < kRows; ++r) {
    const float* src = q + (r0 + std::min(r, rows - 1)) * d;  // rows past the end repeat the last
    for (int64_t c = 0; c < kWidth; ++c) qs[r][c] = src[c] * scale;
  }
  // The output rows stay in memory between blocks, so that only one block's scores or
  // one block's sums are held in registers at a time.
  alignas(64) float o[kRows][kWidth] = {};
  float m[kRows], l[kRows], alpha[kRows];
  for (int64_t r = 0; r < kRows; ++r) {
    m[r] = -std::numeric_limits<float>::infinity();
    l[r] = 0.0f;
  }
  alignas(64) float p[kRows][kKeys];
  for (int64_t j0 = 0; j0 < t_k; j0 += kKeys) {
    const int64_t n = std::min(kKeys, t_k - j0);
    __mmask16 live[kChunks];
    for (int64_t c = 0; c < kChunks; ++c) live[c] = avx512::first_lanes(n - c * kLanes);
    block_scores(qs, kt, t_k, j0, live, p);
    const __m512 minus_inf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int64_t r = 0; r < kRows; ++r) {
      __m512 mx = minus_inf;
      __m512 sr[kChunks];
      for (int64_t c = 0; c < kChunks; ++c) {
        sr[c] = _mm512_mask_blend_ps(live[c], minus_inf, _mm512_load_ps(p[r] + c * kLanes));
        mx = _mm512_max_ps(mx, sr[c]);
      }
      const float m_new = std::max(m[r], _mm512_reduce_max_ps(mx));
      alpha[r] = std::exp(m[r] - m_new);
      for (int64_t c = 0; c < kChunks; ++c) {
        _mm512_store_ps(p[r] + c * kLanes, _mm512_sub_ps(sr[c], _mm512_set1_ps(m_new)));
        exact_attention::expf16(p[r] + c * kLanes, p[r] + c * kLanes);
      }
      __m512 sum = _mm512_setzero_ps();
      for (int64_t c = 0; c < kChunks; ++c) sum = _mm512_add_ps(sum, _mm512_maskz_load_ps(live[c], p[r] + c * kLanes));
      l[r] = l[r] * alpha[r] + _mm512_reduce_add_ps(sum);
      m[r] = m_new;
    }
    block_values(p, v, d, j0, n, alpha, o);
  }
  for (int64_t r = 0; r < rows; ++r) {
    const __m512 inv = _mm512_set1_ps(1.0f / l[r]);
    float* dst = out + (r0 + r) * d;
    for (int64_t c = 0; c < kVecs; ++c) {
      _mm512_storeu_ps(dst + c * kLanes, _mm512_mul_ps(_mm512_load_ps(o[r] + c * kLanes), inv));
    }
  }
}

// ggml's custom-operation entry: threads take the (head, six queries) tasks in turn.
void compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* kt = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const int64_t d = q->ne[0], t_q = q->ne[1], t_k = kt->ne[0], heads = kt->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(kWidth));
  const int64_t tiles = (t_q + kRows - 1) / kRows;
  for (int64_t task = ith; task < heads * tiles; task += nth) {
    const int64_t h = task / tiles, r0 = task % tiles * kRows;
    query_tile(static_cast<const float*>(q->data) + h * kWidth,
               reinterpret_cast<const float*>(static_cast<const char*>(kt->data) + h * kt->nb[2]),
               static_cast<const float*>(v->data) + h * kWidth, static_cast<float*>(dst->data) + h * kWidth, d, t_k,
               r0, std::min(kRows, t_q - r0), scale);
  }
}

bool host_rows(const ggml_tensor* t) {
  return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[2] == 1 && t->ne[3] == 1 &&
         host_tensor::on_host(t);
}

}  // namespace

bool encoder_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, int64_t heads) {
  if (!host_rows(q) || !host_rows(k) || !host_rows(v) || heads < 1) return false;
  const int64_t d = q->ne[0];
  if (d != heads * kWidth || k->ne[0] != d || v->ne[0] != d || k->ne[1] != v->ne[1] || k->ne[1] < 1) return false;
  // The vector expf the kernel takes checks for AVX-512F and FMA.
  return exact_attention::supported();
}

ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads) {
  // Keys [d, T] as [T, width, heads]: each head's keys transposed, a row per width index.
  ggml_tensor* kt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, k, kWidth, heads, k->ne[1]), 1, 2, 0, 3));
  ggml_tensor* args[] = {q, kt, v};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[1], 1, 1, args, 3, compute, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::whisper
