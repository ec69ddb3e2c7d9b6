// A decoder step's cross-attention run for one vector width (no include guard:
// step_cross_attention.cpp includes it once per width, SIMD_FORM and SIMD_TARGET naming
// the width, after that width's exp_less_max; engine/core/simd.h says how).
#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/core/simd.h"
#include "ggml.h"

namespace transcribe::whisper::SIMD_FORM {
namespace {

// Declared here, so that no name of the enclosing namespaces hides the width's own.
using simd::SIMD_FORM::Floats, simd::SIMD_FORM::kLanes, simd::SIMD_FORM::zero, simd::SIMD_FORM::set1,
    simd::SIMD_FORM::load, simd::SIMD_FORM::loadu, simd::SIMD_FORM::store, simd::SIMD_FORM::add, simd::SIMD_FORM::fmadd,
    simd::SIMD_FORM::load_f16, simd::SIMD_FORM::reduce_add;

// A head's dot product runs 16 floats a step, in as many sums as that takes registers.
constexpr int64_t kSums = 16 / kLanes;

// One run of positions [t0, t0 + n) for every head: its maximum score, its sum of
// exponentials and its exponential-weighted sum of values, as [head_dim + 2] per head.
SIMD_TARGET void one_run(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, float scale, int64_t t0,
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
      Floats acc[kSums];
      for (int64_t u = 0; u < kSums; ++u) acc[u] = zero();
      for (int64_t j = 0; j < hd; j += kSums * kLanes) {
        for (int64_t u = 0; u < kSums; ++u) {
          const int64_t at = h * hd + j + u * kLanes;
          acc[u] = fmadd(load_f16(krow + at), loadu(qf + at), acc[u]);
        }
      }
      Floats all = acc[0];
      for (int64_t u = 1; u < kSums; ++u) all = add(all, acc[u]);
      s[h][t] = reduce_add(all) * scale;
    }
  }
  const int64_t padded = (n + kLanes - 1) / kLanes * kLanes;
  float maxima[kMaxHeads];
  for (int64_t h = 0; h < heads; ++h) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t t = 0; t < n; ++t) m = std::max(m, s[h][t]);
    maxima[h] = m;
    exp_less_max(s[h], n, padded, m);
  }
  alignas(64) float o[kMaxHeads][kMaxHeadDim];
  for (int64_t h = 0; h < heads; ++h) std::fill_n(o[h], hd, 0.0f);
  for (int64_t t = 0; t < n; ++t) {
    if (t + kAheadRows < n) prefetch_row(row_of(v, t0 + t + kAheadRows), d);
    const ggml_fp16_t* vrow = row_of(v, t0 + t);
    for (int64_t h = 0; h < heads; ++h) {
      const Floats p = set1(s[h][t]);
      for (int64_t j = 0; j < hd; j += kLanes) store(o[h] + j, fmadd(load_f16(vrow + h * hd + j), p, load(o[h] + j)));
    }
  }
  write_part(s, o, maxima, n, hd, heads, part);
}

}  // namespace
}  // namespace transcribe::whisper::SIMD_FORM
