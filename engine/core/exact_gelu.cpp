#include "engine/core/exact_gelu.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/core/avx2_exact.h"
#include "engine/core/exact_attention.h"
#include "engine/core/host_tensor.h"
#include "ggml-backend.h"
#include "ggml.h"

// This file is compiled without floating-point contraction (CMakeLists.txt): the C
// library's erff rounds every product and every sum on its own.

namespace transcribe::exact_gelu {
namespace {

#define GELU_AVX2 AVX2_EXACT_TARGET

constexpr int64_t kLanes = avx2_exact::kLanes;

// The library's erff, branch by branch, as its compiled code evaluates it: each
// polynomial by Horner's rule from its highest coefficient, every step a product then a
// sum (a negative coefficient subtracted as its magnitude, which rounds alike). The
// coefficients are the library's own.
constexpr float f(uint32_t bits) { return std::bit_cast<float>(bits); }
constexpr float kErx = f(0x3f58560b);   // 0.84506291151
constexpr float kTiny = f(0x0da24260);  // 1e-30
// |x| < 0.84375: x + x * R(z) / S(z), z = x^2.
constexpr float kPp[] = {f(0xb7c756b1), f(0xbbbd1489), f(0xbce9528f), f(0xbea66beb), f(0x3e0375d4)};
constexpr float kQq[] = {f(0xb684e21a), f(0x390aee49), f(0x3ba68116), f(0x3d852a63), f(0x3ecbbbce)};
// 0.84375 <= |x| < 1.25: ±(erx + P(s) / Q(s)), s = |x| - 1.
constexpr float kPa[] = {f(0xbb0df9c0), f(0x3d1151b3), f(0xbde31cc2), f(0x3ea2fe54), f(0xbebe9208), f(0x3ed46805), f(0xbb1acdc6)};
constexpr float kQa[] = {f(0x3c445aa3), f(0x3c5f6e13), f(0x3e013307), f(0x3d931ae7), f(0x3f0a5785), f(0x3dd9f331)};
// 1.25 <= |x| < 6: ±(1 - expf(-z^2 - 0.5625) expf((z - |x|)(z + |x|) + R(s) / S(s)) / |x|),
// s = 1 / x^2, z = |x| with its low 12 bits cleared; one pair of polynomials up to
// 1 / 0.35, another beyond.
constexpr float kRa[] = {f(0xc11d077e), f(0xc2a2932b), f(0xc3389ae7), f(0xc322658c), f(0xc2798057), f(0xc128f022), f(0xbf31a0b7), f(0xbc21a093)};
constexpr float kSa[] = {f(0xbd777f97), f(0x40d23f7c), f(0x42d9451f), f(0x43d6810b), f(0x442158c9), f(0x43d9486f), f(0x4309a863), f(0x419d35ce)};
constexpr float kRb[] = {f(0xc3f1c275), f(0xc480230b), f(0xc41f6441), f(0xc320a2ea), f(0xc18e104b), f(0xbf4c9dd4), f(0xbc21a092)};
constexpr float kSb[] = {f(0xc1b38712), f(0x43ed43a7), f(0x451f90ce), f(0x4547fdbb), f(0x44c01759), f(0x43a2e571), f(0x41f2b459)};
// Where the branches part, on the bits of |x|.
constexpr int32_t kSmallFrom = 0x31800000;  // 2^-28: below, the library's own
constexpr int32_t kNearOne = 0x3f580000;    // 0.84375
constexpr int32_t kTails = 0x3fa00000;      // 1.25
constexpr int32_t kFarTail = 0x4036db6d;    // 1 / 0.35: above this the second pair
constexpr int32_t kSaturated = 0x40c00000;  // 6
constexpr int32_t kNotFinite = 0x7f800000;

GELU_AVX2 inline __m256 select(__m256 mask, __m256 if_set, __m256 otherwise) {
  return _mm256_blendv_ps(otherwise, if_set, mask);
}

// The lanes whose bits are under an edge.
GELU_AVX2 inline __m256 below(__m256i bits, int32_t edge) {
  return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(edge), bits));
}

[[gnu::noinline]] GELU_AVX2 __m256 erff_library(__m256 x, __m256 y, int lanes) {
  return avx2_exact::library_lanes(x, y, lanes, [](float v) { return std::erf(v); });
}

// The four branches' polynomials as one Horner's rule of eight steps, each lane taking
// its branch's coefficient at each step: a shorter polynomial starts with zeros, and a
// zero times t plus zero stays zero until its first coefficient, where the library's
// own starts. Columns: below 0.84375, below 1.25, to 1 / 0.35, beyond.
struct Steps {
  float c[8][8];  // [step][branch], branches 4..7 unused
};
template <size_t A, size_t B, size_t C, size_t D>
constexpr Steps steps(const float (&a)[A], const float (&b)[B], const float (&c)[C], const float (&d)[D]) {
  Steps t{};
  for (size_t k = 0; k < 8; ++k) {
    t.c[k][0] = k + A >= 8 ? a[k + A - 8] : 0.0f;
    t.c[k][1] = k + B >= 8 ? b[k + B - 8] : 0.0f;
    t.c[k][2] = k + C >= 8 ? c[k + C - 8] : 0.0f;
    t.c[k][3] = k + D >= 8 ? d[k + D - 8] : 0.0f;
  }
  return t;
}
alignas(32) constexpr Steps kNumerators = steps(kPp, kPa, kRa, kRb);
alignas(32) constexpr Steps kDenominators = steps(kQq, kQa, kSa, kSb);

GELU_AVX2 inline __m256 branch_horner(const Steps& st, __m256i branch, __m256 t) {
  __m256 p = _mm256_setzero_ps();
  for (int k = 0; k < 8; ++k) {
    p = _mm256_add_ps(_mm256_mul_ps(p, t), _mm256_permutevar8x32_ps(_mm256_load_ps(st.c[k]), branch));
  }
  return p;
}

GELU_AVX2 inline __m256 erff_lanes(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256i bits = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7fffffff));
  const __m256 ax = _mm256_castsi256_ps(bits);
  const __m256 negative = _mm256_castsi256_ps(_mm256_srai_epi32(_mm256_castps_si256(x), 31));
  const __m256 in_a = below(bits, kNearOne), in_b = below(bits, kTails), in_c = below(bits, kSaturated);
  const __m256 tail = _mm256_andnot_ps(in_b, in_c);
  const bool any_tail = _mm256_movemask_ps(tail) != 0;

  // Each lane's branch and the variable its polynomials take: x^2, |x| - 1 or 1 / x^2.
  // The library parts the two tail pairs at |x| <= 1 / 0.35 (its bits).
  __m256i branch = _mm256_set1_epi32(3);
  branch = _mm256_blendv_epi8(branch, _mm256_set1_epi32(2),
                              _mm256_cmpgt_epi32(_mm256_set1_epi32(kFarTail + 1), bits));
  branch = _mm256_blendv_epi8(branch, _mm256_set1_epi32(1), _mm256_castps_si256(in_b));
  branch = _mm256_blendv_epi8(branch, _mm256_setzero_si256(), _mm256_castps_si256(in_a));
  const __m256 xx = _mm256_mul_ps(x, x);
  __m256 t = any_tail ? _mm256_div_ps(one, xx) : xx;
  t = select(in_b, _mm256_sub_ps(ax, one), t);
  t = select(in_a, xx, t);
  const __m256 ratio = _mm256_div_ps(branch_horner(kNumerators, branch, t),
                                     _mm256_add_ps(_mm256_mul_ps(branch_horner(kDenominators, branch, t), t), one));

  // Beyond 6: ±(1 - tiny), which rounds to ±1.
  __m256 y = select(negative, _mm256_sub_ps(_mm256_set1_ps(kTiny), one), _mm256_sub_ps(one, _mm256_set1_ps(kTiny)));
  if (any_tail) {
    const __m256 z = _mm256_castsi256_ps(_mm256_and_si256(bits, _mm256_set1_epi32(static_cast<int32_t>(0xfffff000u))));
    const __m256 neg_z = _mm256_xor_ps(z, _mm256_set1_ps(-0.0f));
    const __m256 e1 = avx2_exact::expf_lanes(_mm256_sub_ps(_mm256_mul_ps(neg_z, z), _mm256_set1_ps(0.5625f)));
    const __m256 arg = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(z, ax), _mm256_add_ps(z, ax)), ratio);
    const __m256 r = _mm256_div_ps(_mm256_mul_ps(avx2_exact::expf_lanes(arg), e1), ax);
    y = select(tail, select(negative, _mm256_sub_ps(r, one), _mm256_sub_ps(one, r)), y);
  }
  const __m256 erx = _mm256_set1_ps(kErx);
  y = select(in_b, select(negative, _mm256_sub_ps(_mm256_set1_ps(-kErx), ratio), _mm256_add_ps(ratio, erx)), y);
  y = select(in_a, _mm256_add_ps(_mm256_mul_ps(ratio, x), x), y);
  // Tiny values, infinities and NaN take the library.
  const __m256 own = _mm256_or_ps(below(bits, kSmallFrom),
                                  _mm256_castsi256_ps(_mm256_cmpgt_epi32(bits, _mm256_set1_epi32(kNotFinite - 1))));
  if (const int lanes = _mm256_movemask_ps(own); lanes != 0) [[unlikely]] return erff_library(x, y, lanes);
  return y;
}

// ggml's GELU: 0.5 * x * (1 + erff(x * (1 / sqrt 2))), left to right.
GELU_AVX2 inline __m256 gelu_lanes(__m256 x) {
  const __m256 e = erff_lanes(_mm256_mul_ps(x, _mm256_set1_ps(0.70710678118654752440084436210484f)));
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// Eight values of one row from x (plus the bias's, when there is one): the first n real.
GELU_AVX2 inline void gelu_step(const float* x, const float* bias, float* y, int64_t n) {
  if (n == kLanes) {
    __m256 v = _mm256_loadu_ps(x);
    if (bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(bias));
    _mm256_storeu_ps(y, gelu_lanes(v));
    return;
  }
  alignas(32) float part[kLanes] = {};
  for (int64_t i = 0; i < n; ++i) part[i] = bias != nullptr ? x[i] + bias[i] : x[i];
  _mm256_store_ps(part, gelu_lanes(_mm256_load_ps(part)));
  std::copy(part, part + n, y);
}

// ggml's custom-operation entry: each thread one even share of the rows, each row in
// whole 8s; with a bias (one value per column, `bias` non-null) added to the values first,
// as ggml's own addition rounds it.
GELU_AVX2 void compute_rows(ggml_tensor* dst, const ggml_tensor* src, const ggml_tensor* bias, int ith, int nth) {
  const int64_t width = src->ne[0];
  const int64_t rows = ggml_nelements(src) / width;
  const int64_t begin = rows * ith / nth, end = rows * (ith + 1) / nth;
  const auto* b = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
  for (int64_t r = begin; r < end; ++r) {
    const auto* x = static_cast<const float*>(src->data) + r * width;
    auto* y = static_cast<float*>(dst->data) + r * width;
    for (int64_t i = 0; i < width; i += kLanes) {
      gelu_step(x + i, b != nullptr ? b + i : nullptr, y + i, std::min(kLanes, width - i));
    }
  }
}

void compute(ggml_tensor* dst, const ggml_tensor* src, int ith, int nth, void* /*userdata*/) {
  compute_rows(dst, src, nullptr, ith, nth);
}
void compute_biased(ggml_tensor* dst, const ggml_tensor* src, const ggml_tensor* bias, int ith, int nth,
                    void* /*userdata*/) {
  compute_rows(dst, src, bias, ith, nth);
}

GELU_AVX2 void expf_lanes8(const float* x, float* out) {
  _mm256_storeu_ps(out, avx2_exact::expf_lanes(_mm256_loadu_ps(x)));
}

ggml_tensor* custom_op(ggml_context* ctx, ggml_tensor* x, int n_tasks) {
  return ggml_map_custom1(ctx, x, compute, n_tasks, nullptr);
}

// Values over every branch of erff and its edges, each side of each: computed by ggml
// and by the kernel once before it is trusted, and the bits compared.
bool agrees_with_ggml() {
  return exact_attention::computes_alike([](ggml_context* ctx) {
    std::vector<float> v;
    for (const float edge : {0.0f, 0x1p-28f, 0.84375f, 1.25f, 1.0f / 0.35f, 6.0f}) {
      for (float e = edge, k = 0; k < 8; ++k) {
        v.push_back(e * std::sqrt(2.0f));
        v.push_back(-e * std::sqrt(2.0f));
        e = std::nextafter(e, 10.0f);
      }
    }
    uint32_t state = 777;
    for (int i = 0; i < 4000; ++i) {
      state = state * 1664525u + 1013904223u;
      v.push_back(20.0f * static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 10.0f);
    }
    v.push_back(std::numeric_limits<float>::infinity());
    v.push_back(-std::numeric_limits<float>::infinity());
    v.push_back(1e-40f);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(v.size()));
    std::copy(v.begin(), v.end(), static_cast<float*>(x->data));
    return exact_attention::TensorPairs{{ggml_gelu_erf(ctx, x), custom_op(ctx, x, 1)}};
  });
}

}  // namespace

bool supported() {
  static const bool ok = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return false;
    return exact_attention::parts::expf_agrees(expf_lanes8, static_cast<int>(kLanes)) && agrees_with_ggml();
  }();
  return ok;
}

bool takes(const ggml_tensor* x) {
  if (x == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return false;
  if (!host_tensor::on_host(x)) return false;
  return supported();
}

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x) {
  if (!takes(x)) return ggml_gelu_erf(ctx, x);
  return custom_op(ctx, x, GGML_N_TASKS_MAX);
}

ggml_tensor* gelu_erf_biased(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  if (bias == nullptr) return gelu_erf(ctx, x);
  const bool one_row_bias = bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && bias->ne[0] == x->ne[0] &&
                            ggml_nelements(bias) == bias->ne[0];
  if (!takes(x) || !one_row_bias || !host_tensor::on_host(bias)) {
    return gelu_erf(ctx, ggml_add(ctx, x, bias));
  }
  return ggml_map_custom2(ctx, x, bias, compute_biased, GGML_N_TASKS_MAX, nullptr);
}

GELU_AVX2 void erff8(const float* x, float* out) { _mm256_storeu_ps(out, erff_lanes(_mm256_loadu_ps(x))); }
GELU_AVX2 void gelu8(const float* x, float* out) { _mm256_storeu_ps(out, gelu_lanes(_mm256_loadu_ps(x))); }

}  // namespace transcribe::exact_gelu
