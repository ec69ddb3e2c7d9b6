#pragma once
// The x86 intrinsics for kernels compiled for the baseline CPU and chosen at run time
// (their functions carry target attributes). g++ 12 reports the AVX-512 headers'
// deliberately undefined vectors (the upper halves of widening casts) as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
