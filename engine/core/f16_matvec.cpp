#include "engine/core/f16_matvec.h"

#include <cstdint>

#include "engine/core/host_tensor.h"
#include "engine/core/simd.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::f16_matvec {

// How far ahead of its reads a row's loop asks for the matrix's lines: the hardware's own
// prefetch alone leaves two cores short of the memory's rate on a long stream of rows.
constexpr int64_t kAheadBytes = 8192;

// What the widths do differently: the sums' reduction and the values after the last
// whole register. AVX-512 loads those under a mask into the second sum; AVX2, which
// has no masked load of half floats, adds them one by one after the reduction.
#define MATVEC_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,f16c,fma")))
namespace avx512 {
namespace {
MATVEC_AVX512 inline float sum_with_rest(__m512 (&s)[4], const ggml_fp16_t* a, const float* x, int64_t i, int64_t k) {
  if (i < k) {
    const auto rest = static_cast<__mmask16>((1u << (k - i)) - 1u);
    const __m512 ai = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(rest, a + i));
    s[1] = _mm512_fmadd_ps(ai, _mm512_maskz_loadu_ps(rest, x + i), s[1]);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s[0], s[1]), _mm512_add_ps(s[2], s[3])));
}
}  // namespace
}  // namespace avx512

#define MATVEC_AVX2 __attribute__((target("avx2,f16c,fma")))
namespace avx2 {
namespace {
MATVEC_AVX2 inline float sum_with_rest(__m256 (&s)[4], const ggml_fp16_t* a, const float* x, int64_t i, int64_t k) {
  float sum = simd::avx2::reduce_add(_mm256_add_ps(_mm256_add_ps(s[0], s[1]), _mm256_add_ps(s[2], s[3])));
  for (; i < k; ++i) sum += _cvtsh_ss(a[i]) * x[i];
  return sum;
}
}  // namespace
}  // namespace avx2

}  // namespace transcribe::f16_matvec

#define SIMD_BODY "engine/core/f16_matvec_simd.h"
#define SIMD_AVX512_TARGET MATVEC_AVX512
#define SIMD_AVX2_TARGET MATVEC_AVX2
#include "engine/core/simd_forms.h"

namespace transcribe::f16_matvec {
namespace {

// ggml's custom-operation entry: each thread takes one even share of the rows.
template <float (*Dot)(const ggml_fp16_t*, const float*, int64_t)>
void compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const auto* x = static_cast<const float*>(dst->src[1]->data);
  const int64_t k = w->ne[0], rows = w->ne[1];
  const int64_t begin = rows * ith / nth, end = rows * (ith + 1) / nth;
  auto* out = static_cast<float*>(dst->data);
  for (int64_t r = begin; r < end; ++r) {
    const char* row = static_cast<const char*>(w->data) + r * static_cast<int64_t>(w->nb[1]);
    out[r] = Dot(reinterpret_cast<const ggml_fp16_t*>(row), x, k);
  }
}

bool cpu_runs_avx512() {
  return simd::cpu_runs_avx512() && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
         transcribe::avx512::cpu_has_f16c();
}

bool cpu_runs_avx2() { return simd::cpu_runs_avx2() && transcribe::avx512::cpu_has_f16c(); }

bool cpu_runs_it() { return cpu_runs_avx512() || cpu_runs_avx2(); }

}  // namespace

bool available() { return cpu_runs_it(); }

RowDot row_dot() {
  static_assert(sizeof(ggml_fp16_t) == sizeof(uint16_t));
  if (cpu_runs_avx512()) {
    return [](const uint16_t* row, const float* x, int64_t k) {
      return avx512::dot(reinterpret_cast<const ggml_fp16_t*>(row), x, k);
    };
  }
  if (cpu_runs_avx2()) {
    return [](const uint16_t* row, const float* x, int64_t k) {
      return avx2::dot(reinterpret_cast<const ggml_fp16_t*>(row), x, k);
    };
  }
  return nullptr;
}

bool takes(const ggml_tensor* weight, const ggml_tensor* x) {
  if (weight == nullptr || x == nullptr) return false;
  if (weight->type != GGML_TYPE_F16 || x->type != GGML_TYPE_F32) return false;
  if (weight->ne[0] < 1 || weight->ne[1] < 1 || weight->ne[2] != 1 || weight->ne[3] != 1) return false;
  if (!ggml_is_contiguous(weight)) return false;
  if (x->ne[0] != weight->ne[0] || x->ne[1] != 1 || x->ne[2] != 1 || x->ne[3] != 1 || x->nb[0] != sizeof(float)) {
    return false;
  }
  // The matrix must already sit in host memory in ggml's plain layout: a device's or a
  // repacked buffer keeps ggml's own product.
  if (weight->data == nullptr) return false;
  if (!host_tensor::on_host(weight)) return false;
  return cpu_runs_it();
}

ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
  if (!takes(weight, x)) return ggml_mul_mat(ctx, weight, x);
  ggml_tensor* args[] = {weight, x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, weight->ne[1], 1, 1, 1, args, 2,
                        cpu_runs_avx512() ? compute<avx512::dot> : compute<avx2::dot>, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::f16_matvec
