#pragma once
// What the Q8_0 kernels of our own share with ggml: its Q8_0 block, and its horizontal
// sum of eight floats in its order (each output of ggml's Q8_0 products ends in it).
#include <immintrin.h>

#include <cstdint>

#define Q8_TARGET __attribute__((target("avx2,fma,f16c")))

namespace transcribe::q8_block {

// ggml's Q8_0 block: an F16 scale, then 32 signed bytes.
constexpr int64_t kBlock = 32;
struct Block {
  uint16_t d;
  int8_t qs[kBlock];
};
static_assert(sizeof(Block) == 34);

Q8_TARGET inline float hsum8(__m256 x) {
  __m128 r = _mm256_extractf128_ps(x, 1);
  r = _mm_add_ps(r, _mm256_castps256_ps128(x));
  r = _mm_add_ps(r, _mm_movehl_ps(r, r));
  r = _mm_add_ss(r, _mm_movehdup_ps(r));
  return _mm_cvtss_f32(r);
}

}  // namespace transcribe::q8_block
