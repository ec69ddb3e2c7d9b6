#include "engine/families/whisper/step_cross_attention.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/core/exact_attention.h"
#include "engine/core/host_tensor.h"
#include "engine/core/simd.h"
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

#define CROSS_AVX2 __attribute__((target("avx2,f16c,fma")))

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

}  // namespace

// What the widths do differently: the exponentials of a head's scores less their
// maximum, the n scores padded to `padded` with scores that weigh nothing. AVX-512 takes
// the exact expf where this machine has it; AVX2 its own polynomial.
namespace avx512 {
namespace {
void exp_less_max(float* s, int64_t n, int64_t padded, float m) {
  for (int64_t t = 0; t < n; ++t) s[t] -= m;
  for (int64_t t = n; t < padded; ++t) s[t] = -std::numeric_limits<float>::infinity();
  exp_in_place(s, padded);
}
}  // namespace
}  // namespace avx512

namespace avx2 {
namespace {
CROSS_AVX2 void exp_less_max(float* s, int64_t n, int64_t padded, float m) {
  for (int64_t t = n; t < padded; ++t) s[t] = m;
  const __m256 mv = _mm256_set1_ps(m);
  for (int64_t t = 0; t < padded; t += 8) _mm256_store_ps(s + t, exp_avx2(_mm256_sub_ps(_mm256_load_ps(s + t), mv)));
}
}  // namespace
}  // namespace avx2

}  // namespace transcribe::whisper

#define SIMD_BODY "engine/families/whisper/step_cross_attention_simd.h"
#define SIMD_AVX512_TARGET CROSS_AVX512
#define SIMD_AVX2_TARGET CROSS_AVX2
#include "engine/core/simd_forms.h"

namespace transcribe::whisper {
namespace {

bool avx512_runs_it() { return simd::cpu_runs_avx512() && transcribe::avx512::cpu_has_f16c(); }

bool avx2_runs_it() { return simd::cpu_runs_avx2() && transcribe::avx512::cpu_has_f16c(); }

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
    (wide ? avx512::one_run : avx2::one_run)(q, k, v, scale, r * kRun, std::min(kRun, keys - r * kRun),
                                             static_cast<float*>(dst->data) + r * per_run);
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
         host_tensor::on_host(t);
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
