#include "engine/families/whisper/step_cross_attention.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/core/avx512.h"
#include "engine/core/exact_attention.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::whisper {
namespace {

#define CROSS_AVX512 __attribute__((target("avx512f,f16c,fma")))

constexpr int64_t kLanes = 16;
constexpr int64_t kRun = 64;  // positions a thread takes at a time
constexpr int64_t kMaxHeads = 32;
constexpr int64_t kMaxHeadDim = 128;

// exp of n floats (n a multiple of 16) in place.
void exp_in_place(float* x, int64_t n) {
  if (exact_attention::supported()) {
    for (int64_t i = 0; i < n; i += kLanes) exact_attention::expf16(x + i, x + i);
  } else {
    for (int64_t i = 0; i < n; ++i) x[i] = std::exp(x[i]);
  }
}

// Row t of a [d, keys] F16 view.
inline const ggml_fp16_t* row_of(const ggml_tensor* t, int64_t row) {
  return reinterpret_cast<const ggml_fp16_t*>(static_cast<const char*>(t->data) + row * static_cast<int64_t>(t->nb[1]));
}

CROSS_AVX512 inline __m512 load_f16(const ggml_fp16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Rows a run asks for ahead of their use, so that the cache's reads keep streaming while
// the rows before them compute: the keys' last rows ask for the first values'.
constexpr int64_t kAheadRows = 8;

inline void prefetch_row(const ggml_fp16_t* row, int64_t d) {
  const auto* p = reinterpret_cast<const char*>(row);
  for (int64_t b = 0; b < d * static_cast<int64_t>(sizeof(ggml_fp16_t)); b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
}

// A run's result per head: its summed values, its maximum score and its sum of
// exponentials, from the exponentials s and the sums o.
void write_part(const float (&s)[kMaxHeads][kRun], const float (&o)[kMaxHeads][kMaxHeadDim], const float* maxima,
                int64_t n, int64_t hd, int64_t heads, float* part) {
  for (int64_t h = 0; h < heads; ++h) {
    float* out = part + h * (hd + 2);
    std::copy_n(o[h], hd, out);
    float sum = 0.0f;
    for (int64_t t = 0; t < n; ++t) sum += s[h][t];
    out[hd] = maxima[h];
    out[hd + 1] = sum;
  }
}

// One run of positions [t0, t0 + n) for every head: its maximum score, its sum of
// exponentials and its exponential-weighted sum of values, as [head_dim + 2] per head.
CROSS_AVX512 void one_run(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, float scale, int64_t t0,
                          int64_t n, float* part) {
  const int64_t hd = q->ne[0], heads = q->ne[1];
  const auto* qf = static_cast<const float*>(q->data);
  alignas(64) float s[kMaxHeads][kRun];
  const int64_t d = hd * heads;
  for (int64_t t = 0; t < n; ++t) {
    const int64_t ahead = t + kAheadRows;
    prefetch_row(ahead < n ? row_of(k, t0 + ahead) : row_of(v, t0 + std::min(ahead - n, n - 1)), d);
    const ggml_fp16_t* krow = row_of(k, t0 + t);
    for (int64_t h = 0; h < heads; ++h) {
      __m512 acc = _mm512_setzero_ps();
      for (int64_t j = 0; j < hd; j += kLanes) {
        acc = _mm512_fmadd_ps(load_f16(krow + h * hd + j), _mm512_loadu_ps(qf + h * hd + j), acc);
      }
      s[h][t] = _mm512_reduce_add_ps(acc) * scale;
    }
  }
  const int64_t padded = (n + kLanes - 1) / kLanes * kLanes;
  float maxima[kMaxHeads];
  for (int64_t h = 0; h < heads; ++h) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t t = 0; t < n; ++t) m = std::max(m, s[h][t]);
    maxima[h] = m;
    for (int64_t t = 0; t < n; ++t) s[h][t] -= m;
    for (int64_t t = n; t < padded; ++t) s[h][t] = -std::numeric_limits<float>::infinity();
    exp_in_place(s[h], padded);
  }
  alignas(64) float o[kMaxHeads][kMaxHeadDim];
  for (int64_t h = 0; h < heads; ++h) std::fill_n(o[h], hd, 0.0f);
  for (int64_t t = 0; t < n; ++t) {
    if (t + kAheadRows < n) prefetch_row(row_of(v, t0 + t + kAheadRows), d);
    const ggml_fp16_t* vrow = row_of(v, t0 + t);
    for (int64_t h = 0; h < heads; ++h) {
      const __m512 p = _mm512_set1_ps(s[h][t]);
      for (int64_t j = 0; j < hd; j += kLanes) {
        _mm512_store_ps(o[h] + j, _mm512_fmadd_ps(load_f16(vrow + h * hd + j), p, _mm512_load_ps(o[h] + j)));
      }
    }
  }
  write_part(s, o, maxima, n, hd, heads, part);
}

#define CROSS_AVX2 __attribute__((target("avx2,f16c,fma")))

CROSS_AVX2 inline __m256 load_f16_avx2(const ggml_fp16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

CROSS_AVX2 inline float sum_avx2(__m256 v) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}

// exp of eight floats at most 0 (scores less their maximum): 2^n by the exponent bits
// times a degree-6 polynomial of the remainder, within a few ulp of expf; anything below
// -87 gives about 1e-38, which no sum of these weights can tell from zero.
CROSS_AVX2 inline __m256 exp_avx2(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// one_run on a CPU with AVX2 alone: eight floats to a register.
CROSS_AVX2 void one_run_avx2(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, float scale,
                             int64_t t0, int64_t n, float* part) {
  constexpr int64_t lanes = 8;
  const int64_t hd = q->ne[0], heads = q->ne[1];
  const auto* qf = static_cast<const float*>(q->data);
  alignas(64) float s[kMaxHeads][kRun];
  const int64_t d = hd * heads;
  for (int64_t t = 0; t < n; ++t) {
    const int64_t ahead = t + kAheadRows;
    prefetch_row(ahead < n ? row_of(k, t0 + ahead) : row_of(v, t0 + std::min(ahead - n, n - 1)), d);
    const ggml_fp16_t* krow = row_of(k, t0 + t);
    for (int64_t h = 0; h < heads; ++h) {
      __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
      for (int64_t j = 0; j < hd; j += 2 * lanes) {
        a0 = _mm256_fmadd_ps(load_f16_avx2(krow + h * hd + j), _mm256_loadu_ps(qf + h * hd + j), a0);
        a1 = _mm256_fmadd_ps(load_f16_avx2(krow + h * hd + j + lanes), _mm256_loadu_ps(qf + h * hd + j + lanes), a1);
      }
      s[h][t] = sum_avx2(_mm256_add_ps(a0, a1)) * scale;
    }
  }
  const int64_t padded = (n + lanes - 1) / lanes * lanes;
  float maxima[kMaxHeads];
  for (int64_t h = 0; h < heads; ++h) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t t = 0; t < n; ++t) m = std::max(m, s[h][t]);
    maxima[h] = m;
    for (int64_t t = n; t < padded; ++t) s[h][t] = m;
    const __m256 mv = _mm256_set1_ps(m);
    for (int64_t t = 0; t < padded; t += lanes) {
      _mm256_store_ps(s[h] + t, exp_avx2(_mm256_sub_ps(_mm256_load_ps(s[h] + t), mv)));
    }
  }
  alignas(64) float o[kMaxHeads][kMaxHeadDim];
  for (int64_t h = 0; h < heads; ++h) std::fill_n(o[h], hd, 0.0f);
  for (int64_t t = 0; t < n; ++t) {
    if (t + kAheadRows < n) prefetch_row(row_of(v, t0 + t + kAheadRows), d);
    const ggml_fp16_t* vrow = row_of(v, t0 + t);
    for (int64_t h = 0; h < heads; ++h) {
      const __m256 p = _mm256_set1_ps(s[h][t]);
      for (int64_t j = 0; j < hd; j += lanes) {
        _mm256_store_ps(o[h] + j, _mm256_fmadd_ps(load_f16_avx2(vrow + h * hd + j), p, _mm256_load_ps(o[h] + j)));
      }
    }
  }
  write_part(s, o, maxima, n, hd, heads, part);
}

bool avx512_runs_it() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && avx512::cpu_has_f16c() && __builtin_cpu_supports("fma");
  }();
  return ok;
}

bool avx2_runs_it() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && avx512::cpu_has_f16c() && __builtin_cpu_supports("fma");
  }();
  return ok;
}

// Threads take the runs in turn; a run's result does not depend on which thread takes it.
void runs(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const float scale = std::bit_cast<float>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata)));
  const int64_t keys = k->ne[1];
  const int64_t per_run = dst->ne[0] * dst->ne[1];
  const bool wide = avx512_runs_it();
  for (int64_t r = ith; r < dst->ne[2]; r += nth) {
    (wide ? one_run : one_run_avx2)(q, k, v, scale, r * kRun, std::min(kRun, keys - r * kRun), static_cast<float*>(dst->data) + r * per_run);
  }
}

// The runs joined: each rescaled to the largest maximum, values over the total sum.
void join(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* parts = dst->src[0];
  const int64_t hd = parts->ne[0] - 2, heads = parts->ne[1], n_runs = parts->ne[2];
  const auto* p = static_cast<const float*>(parts->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t h = ith; h < heads; h += nth) {
    auto at = [&](int64_t r) { return p + (r * heads + h) * (hd + 2); };
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t r = 0; r < n_runs; ++r) m = std::max(m, at(r)[hd]);
    float sum = 0.0f;
    float* o = out + h * hd;
    std::fill_n(o, hd, 0.0f);
    for (int64_t r = 0; r < n_runs; ++r) {
      const float w = std::exp(at(r)[hd] - m);
      sum += w * at(r)[hd + 1];
      for (int64_t j = 0; j < hd; ++j) o[j] += w * at(r)[j];
    }
    for (int64_t j = 0; j < hd; ++j) o[j] /= sum;
  }
}

bool supported() { return avx512_runs_it() || avx2_runs_it(); }

bool host_f16_rows(const ggml_tensor* t, int64_t d) {
  return t != nullptr && t->type == GGML_TYPE_F16 && t->ne[0] == d && t->ne[1] >= 1 && t->ne[2] == 1 &&
         t->ne[3] == 1 && t->nb[0] == sizeof(ggml_fp16_t) && t->data != nullptr &&
         (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer));
}

}  // namespace

bool step_cross_attention_fits(const ggml_tensor* k, const ggml_tensor* v, int64_t head_dim, int64_t heads) {
  if (head_dim < kLanes || head_dim > kMaxHeadDim || head_dim % kLanes != 0 || heads < 1 || heads > kMaxHeads) {
    return false;
  }
  const int64_t d = head_dim * heads;
  return host_f16_rows(k, d) && host_f16_rows(v, d) && k->ne[1] == v->ne[1] && supported();
}

ggml_tensor* step_cross_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                  int64_t head_dim) {
  const int64_t heads = q->ne[0] / head_dim;
  const int64_t n_runs = (k->ne[1] + kRun - 1) / kRun;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  ggml_tensor* args[] = {ggml_reshape_2d(ctx, q, head_dim, heads), k, v};
  // The scale travels in the user pointer's bits: the graph may outlive anything we own.
  void* bits = reinterpret_cast<void*>(static_cast<uintptr_t>(std::bit_cast<uint32_t>(scale)));
  ggml_tensor* parts =
      ggml_custom_4d(ctx, GGML_TYPE_F32, head_dim + 2, heads, n_runs, 1, args, 3, runs, GGML_N_TASKS_MAX, bits);
  return ggml_custom_4d(ctx, GGML_TYPE_F32, head_dim * heads, 1, 1, 1, &parts, 1, join, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::whisper
