#pragma once
// The x86 intrinsics for kernels compiled for the baseline CPU and chosen at run time
// (their functions carry target attributes). g++ 12 reports the AVX-512 headers'
// deliberately undefined vectors (the upper halves of widening casts) as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>

namespace transcribe::avx512 {

// Whether the CPU has the half-float conversions (CPUID leaf 1, ECX bit 29). clang's
// __builtin_cpu_supports knows no "f16c", so both compilers ask CPUID. Callers also ask
// for AVX-512F, whose check covers the system's saving of the vector state.
inline bool cpu_has_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

// The mask of a 16-lane step's first n lanes: none for n <= 0, all for n >= 16.
inline __mmask16 first_lanes(int64_t n) {
  return n >= 16 ? __mmask16{0xffff} : n > 0 ? static_cast<__mmask16>((1u << n) - 1u) : __mmask16{0};
}

}  // namespace transcribe::avx512
