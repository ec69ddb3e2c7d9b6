#include "engine/core/mixed_radix_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace transcribe {
namespace {

// Lengths that exercise the direct odd transform alone, the radix-2 split alone and
// their mix; the buffers are exactly the documented sizes so that a stray write shows
// up under AddressSanitizer.
TEST(MixedRadixFft, MatchesDirectDftForMixedLengths) {
  for (int32_t n : {1, 2, 3, 4, 5, 6, 8, 12, 15, 25, 200, 400, 401}) {
    SCOPED_TRACE(n);
    std::vector<float> cos_t(n), sin_t(n);
    for (int32_t i = 0; i < n; ++i) {
      cos_t[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * i / n));
      sin_t[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * i / n));
    }
    std::vector<float> x(2 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(0.37 * i) + 0.25 * ((i * 7919) % 13) - 1.0);
    const std::vector<float> input(x.begin(), x.begin() + n);
    std::vector<float> out(8 * static_cast<size_t>(n));
    mixed_radix_fft_f32(x.data(), n, cos_t.data(), sin_t.data(), n, out.data());

    double scale = 0.0;
    for (float v : input) scale += std::abs(v);
    for (int32_t k = 0; k < n; ++k) {
      double re = 0.0, im = 0.0;
      for (int32_t j = 0; j < n; ++j) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(j) * k / n;
        re += input[j] * std::cos(a);
        im -= input[j] * std::sin(a);
      }
      EXPECT_NEAR(out[2 * k], re, 2e-6 * scale + 1e-6) << "re k=" << k;
      EXPECT_NEAR(out[2 * k + 1], im, 2e-6 * scale + 1e-6) << "im k=" << k;
    }
  }
}

}  // namespace
}  // namespace transcribe
