#include "engine/families/gigaam/frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "engine/families/gigaam/gigaam_testutil.h"

namespace transcribe::gigaam {
namespace {

std::vector<std::complex<double>> reference_dft(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> X(n);
  for (size_t k = 0; k < n; ++k) {
    for (size_t j = 0; j < n; ++j) {
      X[k] += static_cast<double>(x[j]) * std::polar(1.0, -2.0 * M_PI * static_cast<double>(j * k % n) / n);
    }
  }
  return X;
}

std::vector<float> fft(std::vector<float> x) {
  const size_t n = x.size();
  x.resize(2 * n, 0.0f);
  std::vector<float> out(8 * n, 0.0f);
  mixed_radix_fft(x.data(), static_cast<int>(n), out.data());
  out.resize(2 * n);
  return out;
}

TEST(GigaamFft, AgreesWithAReferenceDftForEvenOddAndMixedLengths) {
  for (int n : {1, 2, 3, 8, 25, 50, 400}) {
    SCOPED_TRACE(n);
    const std::vector<float> x = testkit::seeded_f32(static_cast<uint32_t>(n), static_cast<size_t>(n));
    const auto ref = reference_dft(x);
    const auto got = fft(x);
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(got[2 * k], ref[k].real(), 2e-4 * std::sqrt(n)) << k;
      EXPECT_NEAR(got[2 * k + 1], ref[k].imag(), 2e-4 * std::sqrt(n)) << k;
    }
  }
}

TEST(GigaamFft, ImpulseIsFlatAndRealInputIsConjugateSymmetric) {
  std::vector<float> impulse(400, 0.0f);
  impulse[0] = 1.0f;
  const auto flat = fft(impulse);
  for (int k = 0; k < 400; ++k) {
    EXPECT_FLOAT_EQ(flat[2 * k], 1.0f);
    EXPECT_NEAR(flat[2 * k + 1], 0.0f, 1e-6);
  }
  const auto x = fft(testkit::seeded_f32(9, 400));
  for (int k = 1; k < 400; ++k) {
    EXPECT_NEAR(x[2 * (400 - k)], x[2 * k], 1e-3);
    EXPECT_NEAR(x[2 * (400 - k) + 1], -x[2 * k + 1], 1e-3);
  }
}

GigaamMelFrontend tiny_frontend() {
  GigaamMelFrontend f;
  f.init(4, 400, 400, 160, gigaam_test::hann(400), gigaam_test::band_filterbank(201, 4));
  return f;
}

TEST(GigaamMelFrontend, FrameCountsFollowWholeWindowsAndShortInputIsRefused) {
  const GigaamMelFrontend f = tiny_frontend();
  struct Case {
    size_t samples;
    int status;
    int frames;
  };
  for (const Case c : {Case{16000, 0, 98}, Case{399, 1, 0}, Case{400, 0, 1}, Case{559, 0, 1}, Case{560, 0, 2}}) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> x(c.samples, 0.1f);
    std::vector<float> out{1.0f};
    int frames = 0;
    EXPECT_EQ(f.compute(x.data(), x.size(), out, frames), c.status);
    if (c.status == 0) {
      EXPECT_EQ(frames, c.frames);
      EXPECT_EQ(out.size(), static_cast<size_t>(4 * c.frames));
    }
  }
  std::vector<float> out;
  int frames = 0;
  EXPECT_EQ(f.compute(nullptr, 1000, out, frames), 1);
}

TEST(GigaamMelFrontend, SilenceHitsTheLogFloorAndATonesBandIsBandMajor) {
  const GigaamMelFrontend f = tiny_frontend();
  std::vector<float> out;
  int frames = 0;
  const std::vector<float> zeros(800, 0.0f);
  ASSERT_EQ(f.compute(zeros.data(), zeros.size(), out, frames), 0);
  for (float v : out) EXPECT_FLOAT_EQ(v, std::log(1e-9f));

  // A tone in band 2: that band's row is loud in every frame, the others stay low.
  const auto tone = gigaam_test::tones(2, {{2, 0, 2}});
  ASSERT_EQ(f.compute(tone.data(), tone.size(), out, frames), 0);
  ASSERT_EQ(frames, 6);
  for (int t = 0; t < frames; ++t) {
    EXPECT_GT(out[2 * frames + t], 5.0f) << t;
    EXPECT_LT(out[0 * frames + t], 0.0f) << t;
  }
}

TEST(GigaamMelFrontend, SamplesAfterTheLastWholeFrameChangeNothing) {
  const GigaamMelFrontend f = tiny_frontend();
  std::vector<float> a = gigaam_test::audio(559), b = a;
  for (size_t i = 400; i < b.size(); ++i) b[i] = 0.9f;  // beyond frame 0's window
  std::vector<float> oa, ob;
  int fa = 0, fb = 0;
  ASSERT_EQ(f.compute(a.data(), a.size(), oa, fa), 0);
  ASSERT_EQ(f.compute(b.data(), b.size(), ob, fb), 0);
  EXPECT_EQ(oa, ob);
}

}  // namespace
}  // namespace transcribe::gigaam
