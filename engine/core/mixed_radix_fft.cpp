#include "engine/core/mixed_radix_fft.h"

#include <cmath>

namespace transcribe {

// Built twice: where the CPU has fused multiply-add instructions the std::fma calls
// below become single instructions instead of library calls (same results either way).
__attribute__((target_clones("fma", "default"))) void mixed_radix_fft_f32(float* x, int32_t n, const float* cos_table, const float* sin_table, int32_t table_n,
                         float* out) {
  if (n == 1) {
    out[0] = x[0];
    out[1] = 0.0f;
    return;
  }
  const int64_t step = table_n / n;
  if (n % 2 == 1) {
    for (int64_t k = 0; k < n; ++k) {
      float re = 0.0f;
      float im = 0.0f;
      // The table index j*k*step mod table_n, advanced without a division per term.
      const int64_t advance = (k * step) % table_n;
      int64_t idx = 0;
      for (int64_t j = 0; j < n; ++j) {
        re = std::fma(x[j], cos_table[idx], re);
        im = std::fma(-x[j], sin_table[idx], im);
        idx += advance;
        if (idx >= table_n) idx -= table_n;
      }
      out[2 * k] = re;
      out[2 * k + 1] = im;
    }
    return;
  }
  // Each half is copied into the scratch behind the input and transformed into the
  // scratch behind the output, so the recursion needs no allocation: the inputs take
  // n + n/2 + ... < 2n floats, the outputs stay below 6n.
  const int32_t half = n / 2;
  float* scratch = x + n;
  float* even = out + 2 * n;
  float* odd = out + 3 * n;
  for (int32_t j = 0; j < half; ++j) scratch[j] = x[2 * j];
  mixed_radix_fft_f32(scratch, half, cos_table, sin_table, table_n, even);
  for (int32_t j = 0; j < half; ++j) scratch[j] = x[2 * j + 1];
  mixed_radix_fft_f32(scratch, half, cos_table, sin_table, table_n, odd);
  for (int32_t k = 0; k < half; ++k) {
    const float wr = cos_table[k * step];
    const float wi = -sin_table[k * step];
    const float er = even[2 * k], ei = even[2 * k + 1];
    const float orr = odd[2 * k], oi = odd[2 * k + 1];
    const float tr = wr * orr - wi * oi;
    const float ti = wr * oi + wi * orr;
    out[2 * k] = er + tr;
    out[2 * k + 1] = ei + ti;
    out[2 * (k + half)] = er - tr;
    out[2 * (k + half) + 1] = ei - ti;
  }
}

}  // namespace transcribe
