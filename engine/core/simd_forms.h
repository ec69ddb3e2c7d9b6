// Compiles a kernel's width-generic body once per vector width (no include guard: each
// kernel includes it once). The includer defines SIMD_BODY, the body's header as a
// quoted path, and the target attribute of each width it builds, SIMD_AVX512_TARGET
// and/or SIMD_AVX2_TARGET; this file includes the body once per width so defined, with
// SIMD_FORM (avx512 or avx2) and SIMD_TARGET set, and undefines all of them after.
#ifdef SIMD_AVX512_TARGET
#define SIMD_FORM avx512
#define SIMD_TARGET SIMD_AVX512_TARGET
#include SIMD_BODY
#undef SIMD_TARGET
#undef SIMD_FORM
#undef SIMD_AVX512_TARGET
#endif

#ifdef SIMD_AVX2_TARGET
#define SIMD_FORM avx2
#define SIMD_TARGET SIMD_AVX2_TARGET
#include SIMD_BODY
#undef SIMD_TARGET
#undef SIMD_FORM
#undef SIMD_AVX2_TARGET
#endif

#undef SIMD_BODY
