#pragma once
// Single-precision forward DFT for lengths that are not a power of two (the log-mel
// frontend's n_fft 400, for instance): halves while the length is even, direct DFT on
// the odd remainder. All trigonometry comes from tables built once per frontend.
#include <cstdint>

namespace transcribe {

// Forward transform X_k = sum_j x_j (cos - i sin)(2 pi j k / n) of n real samples into
// n complex values (re, im interleaved) at out. cos_table/sin_table hold
// cos/sin(2 pi i / table_n) for i < table_n, and n must divide table_n.
// x must hold 2 * table_n floats (the samples, then scratch that is overwritten) and
// out 8 * table_n floats (the result, then scratch).
void mixed_radix_fft_f32(float* x, int32_t n, const float* cos_table, const float* sin_table, int32_t table_n,
                         float* out);

}  // namespace transcribe
