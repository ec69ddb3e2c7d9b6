#include "audio/resample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace audio::resample {
namespace {

std::vector<float> noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(Biquad, HighPassAt80HzFor16kHz) {
  auto hp = Biquad::high_pass(16000, 80.0f);
  ASSERT_TRUE(hp);
  EXPECT_NEAR(hp->b0, 0.9780305f, 1e-7);
  EXPECT_NEAR(hp->b1, -1.9560610f, 1e-7);
  EXPECT_EQ(hp->b2, hp->b0);
  EXPECT_NEAR(hp->a1, -1.9555783f, 1e-7);
  EXPECT_NEAR(hp->a2, 0.9565437f, 1e-7);
}

TEST(Biquad, RefusesFiltersThatCannotExist) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint32_t rate;
    float cutoff;
  } cases[] = {{160, 80}, {100, 80}, {0, 80}, {16000, 0}, {16000, -5}, {16000, nan}, {16000, 8000}};
  for (auto c : cases) EXPECT_FALSE(Biquad::high_pass(c.rate, c.cutoff)) << c.rate << " " << c.cutoff;
  EXPECT_TRUE(Biquad::high_pass(161, 80));
}

TEST(LowPassCascade, EighthOrderButterworthQs) {
  auto lp = LowPassCascade::butterworth(16000, 8, 7200.0f);
  ASSERT_TRUE(lp);
  ASSERT_EQ(lp->sections.size(), 4u);
  // Recover each section's Q from its coefficients: a2 = (1 - alpha) / (1 + alpha).
  const double w0 = 2 * M_PI * 7200.0 / 16000.0;
  const double expected[] = {2.5629, 0.9000, 0.6013, 0.5098};
  for (int k = 0; k < 4; ++k) {
    double a2 = lp->sections[k].a2;
    double alpha = (1 - a2) / (1 + a2);
    EXPECT_NEAR(std::sin(w0) / (2 * alpha), expected[k], 5e-4) << "section " << k;
  }
  EXPECT_FALSE(LowPassCascade::butterworth(16000, 8, 8000.0f));  // half the rate
  EXPECT_FALSE(LowPassCascade::butterworth(16000, 1, 7200.0f));
  EXPECT_FALSE(LowPassCascade::butterworth(16000, 0, 7200.0f));
}

TEST(LowPassCascade, NonFiniteValueStopsOnlyTheRestOfThatBlock) {
  auto lp = LowPassCascade::butterworth(48000, 2, 7200.0f);
  ASSERT_TRUE(lp);
  auto block = noise(10);
  block[4] = std::numeric_limits<float>::quiet_NaN();
  auto before = block;
  EXPECT_FALSE(lp->process(block));
  for (int i = 5; i < 10; ++i) EXPECT_EQ(block[i], before[i]) << i;  // left unfiltered
  EXPECT_TRUE(std::isnan(block[4]));

  // The next block is filtered again, from a zeroed state.
  auto next = noise(10, 9);
  auto fresh = *LowPassCascade::butterworth(48000, 2, 7200.0f);
  auto expect = next;
  fresh.process(expect);
  EXPECT_TRUE(lp->process(next));
  EXPECT_EQ(next, expect);
}

TEST(StreamResampler, FortyEightToSixteenIsExactThirds) {
  StreamResampler r(48000, 16000);
  EXPECT_EQ(r.ratio(), 3.0);
  EXPECT_TRUE(r.has_low_pass());
  auto in = noise(480);
  std::vector<float> out;
  r.push(in, out);
  ASSERT_EQ(out.size(), 160u);
  auto filtered = in;
  LowPassCascade::butterworth(48000, 8, 7200.0f)->process(filtered);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], filtered[3 * i]) << i;
  r.flush(out);
  EXPECT_EQ(out.size(), 160u);
}

TEST(StreamResampler, SameRateWaitsForTheRightNeighbour) {
  StreamResampler r(16000, 16000);
  EXPECT_FALSE(r.has_low_pass());
  std::vector<float> out;
  r.push(std::vector<float>{1, 2, 3, 4}, out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  r.push(std::vector<float>{5, 6}, out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5}));
  r.flush(out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(StreamResampler, UpsamplingInterpolatesBetweenInputs) {
  StreamResampler r(8000, 16000);
  EXPECT_FALSE(r.has_low_pass());
  std::vector<float> out;
  r.push(std::vector<float>{0, 1, 3}, out);
  r.flush(out);
  EXPECT_EQ(out, (std::vector<float>{0, 0.5f, 1, 2, 3, 3}));
}

TEST(StreamResampler, BlockBoundariesAreInvisible) {
  for (std::uint32_t rate : {44100u, 48000u, 22050u, 16000u, 8000u}) {
    auto in = noise(rate / 2, rate);
    StreamResampler whole(rate, 16000), blocks(rate, 16000);
    std::vector<float> a, b;
    whole.push(in, a);
    whole.flush(a);
    std::mt19937 rng(rate);
    for (std::size_t at = 0; at < in.size();) {
      std::size_t n = std::min<std::size_t>(in.size() - at, 1 + rng() % 700);
      blocks.push(std::span<const float>(in).subspan(at, n), b);
      at += n;
    }
    blocks.flush(b);
    EXPECT_EQ(a, b) << rate;
    EXPECT_NEAR(static_cast<double>(b.size()), in.size() * 16000.0 / rate, 1.0) << rate;
  }
}

TEST(StreamResampler, CdRateUsesTheLowPass) {
  StreamResampler r(44100, 16000);
  EXPECT_DOUBLE_EQ(r.ratio(), 2.75625);
  EXPECT_TRUE(r.has_low_pass());
  EXPECT_EQ(decimation_cutoff(16000), 7200.0f);
}

TEST(WholeBufferResample, LinearAndDecimate) {
  EXPECT_EQ(resample_linear(std::vector<float>{0.25f}, 16000, 48000), (std::vector<float>{0.25f, 0.25f, 0.25f}));
  EXPECT_TRUE(resample_linear({}, 16000, 48000).empty());
  EXPECT_TRUE(resample_linear(std::vector<float>{1}, 0, 16000).empty());

  auto in = noise(300);
  // Going up is never filtered.
  EXPECT_EQ(resample_decimate(in, 16000, 48000), resample_linear(in, 16000, 48000));
  // Going down filters first.
  auto filtered = in;
  LowPassCascade::butterworth(48000, 8, 7200.0f)->process(filtered);
  EXPECT_EQ(resample_decimate(in, 48000, 16000), resample_linear(filtered, 48000, 16000));
  // A value the filter cannot take falls back to the unfiltered input.
  in[10] = std::numeric_limits<float>::infinity();
  EXPECT_THAT(resample_decimate(in, 48000, 16000),
              testing::Pointwise(testing::NanSensitiveFloatEq(), resample_linear(in, 48000, 16000)));
}

}  // namespace
}  // namespace audio::resample
