#pragma once
// The x86 intrinsics for kernels compiled for the baseline CPU and chosen at run time
// (their functions carry target attributes). g++ 12 reports the AVX-512 headers'
// deliberately undefined vectors (the upper halves of widening casts) as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>

namespace transcribe::avx512 {

// The mask of a 16-lane step's first n lanes: none for n <= 0, all for n >= 16.
inline __mmask16 first_lanes(int64_t n) {
  return n >= 16 ? __mmask16{0xffff} : n > 0 ? static_cast<__mmask16>((1u << n) - 1u) : __mmask16{0};
}

}  // namespace transcribe::avx512
