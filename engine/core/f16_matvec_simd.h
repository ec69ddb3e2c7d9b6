// The F16 matrix-vector product's row dot product for one vector width (no include guard:
// f16_matvec.cpp includes it once per width, SIMD_FORM and SIMD_TARGET naming the width,
// after that width's sum_with_rest; engine/core/simd.h says how).
#include <cstdint>

#include "engine/core/simd.h"
#include "ggml.h"

namespace transcribe::f16_matvec::SIMD_FORM {
namespace {

// Declared here, so that no name of the enclosing namespaces hides the width's own.
using simd::SIMD_FORM::Floats, simd::SIMD_FORM::kLanes, simd::SIMD_FORM::zero, simd::SIMD_FORM::loadu,
    simd::SIMD_FORM::fmadd, simd::SIMD_FORM::load_f16;

// Four accumulators, four registers of values a step.
constexpr int64_t kStep = 4 * kLanes;

SIMD_TARGET float dot(const ggml_fp16_t* a, const float* x, int64_t k) {
  Floats s[4] = {zero(), zero(), zero(), zero()};
  int64_t i = 0;
  for (; i + kStep <= k; i += kStep) {
    // A prefetch never faults, so asking past the matrix's end is harmless.
    const char* ahead = reinterpret_cast<const char*>(a + i) + kAheadBytes;
#pragma GCC unroll 2
    for (int64_t b = 0; b < kStep * 2; b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
    for (int j = 0; j < 4; ++j) s[j] = fmadd(load_f16(a + i + j * kLanes), loadu(x + i + j * kLanes), s[j]);
  }
  for (; i + kLanes <= k; i += kLanes) s[0] = fmadd(load_f16(a + i), loadu(x + i), s[0]);
  return sum_with_rest(s, a, x, i, k);
}

}  // namespace
}  // namespace transcribe::f16_matvec::SIMD_FORM
