#include "audio/finalize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "audio/resample.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "tests/testkit/testkit.h"

namespace audio::record {
namespace {

namespace fs = std::filesystem;

// A suppressor that scales every frame and keeps the one-frame delay of the contract.
class ScalingSuppressor final : public FrameSuppressor {
 public:
  explicit ScalingSuppressor(float factor) : factor_(factor) {}
  void process(std::span<const float> in, std::span<float> out) override {
    ++frames;
    for (std::size_t i = 0; i < kFrame; ++i) {
      out[i] = held_[i];
      held_[i] = in[i] * factor_;
    }
  }
  int frames = 0;

 private:
  float factor_;
  float held_[kFrame] = {};
};

std::vector<float> noise(std::size_t n, float amplitude, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

float rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(s / static_cast<double>(v.size())));
}

CapturedAudio in_memory(std::vector<float> samples, float gain = 1.0f) {
  CapturedAudio a;
  a.samples = std::move(samples);
  a.sample_rate = 48000;
  a.gain = gain;
  return a;
}

TEST(FinalizeTake, GainClampAndEdgeFade) {
  // Two samples fade to nothing; a single sample only gets the gain and the clamp.
  auto two = finalize_take(in_memory({0.5f, 0.5f}), false);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<float>{0.0f, 0.0f}));
  auto one = finalize_take(in_memory({0.6f}, 2.0f), false);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<float>{1.0f});

  auto take = finalize_take(in_memory(std::vector<float>(1000, 0.4f), 2.0f), false);
  ASSERT_TRUE(take);
  ASSERT_EQ(take->size(), 1000u);
  EXPECT_EQ(take->front(), 0.0f);
  EXPECT_EQ(take->back(), 0.0f);
  EXPECT_FLOAT_EQ((*take)[40], 0.8f * 40 / 80);
  EXPECT_FLOAT_EQ((*take)[500], 0.8f);
}

TEST(FinalizeTake, ANaNIsSalvagedRatherThanFailingTheTake) {
  base::logging::ScopedCapture logs;
  auto samples = noise(16000, 0.01f);
  samples[5000] = std::numeric_limits<float>::quiet_NaN();
  auto take = finalize_take(in_memory(samples, 5.0f), false);
  ASSERT_TRUE(take);
  EXPECT_TRUE(logs.contains("MV37 streamed DSP unusable (16000 samples, captured at 48000Hz) — salvaging the capture"));
  EXPECT_TRUE(std::all_of(take->begin(), take->end(), [](float x) { return std::isfinite(x); }));
  // Normalised to an RMS of 0.1 (the fade barely moves it), not by the capture's gain.
  EXPECT_NEAR(rms(*take), 0.1f, 0.005f);

  // A loud spike limits the gain by the peak instead.
  auto spiky = noise(16000, 0.01f);
  spiky[8000] = 0.5f;
  spiky[100] = std::numeric_limits<float>::infinity();
  auto limited = salvage(spiky);
  float peak = 0;
  for (float x : limited) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(peak, 0.99f, 1e-4);

  // Digital silence is not amplified.
  std::vector<float> silent(4000, 0.0f);
  silent[10] = std::numeric_limits<float>::quiet_NaN();
  auto quiet = salvage(silent);
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](float x) { return x == 0.0f; }));
}

TEST(FinalizeTake, DenoiseNeedsAFullFrameAndKeepsTheLength) {
  for (std::size_t n : {479u, 480u, 16000u}) {
    SCOPED_TRACE(n);
    ScalingSuppressor half(0.5f);
    auto take = finalize_take(in_memory(noise(n, 0.2f)), true, &half);
    ASSERT_TRUE(take);
    if (n < 480) {
      EXPECT_EQ(half.frames, 0);
      EXPECT_EQ(take->size(), n);
    } else {
      // The quiet room it is primed with, every frame that starts inside the 48 kHz
      // signal, then one that flushes the delay.
      const std::size_t up = resample::resample_linear(noise(n, 0.2f), 16000, 48000).size();
      EXPECT_EQ(half.frames, kPrimeFrames + static_cast<int>((up + 479) / 480 + 1));
      EXPECT_NEAR(static_cast<double>(take->size()), static_cast<double>(n), 2.0);
    }
  }
}

TEST(FinalizeTake, ASuppressorThatEatsTheTakeIsOverruled) {
  auto samples = noise(16000, 0.2f);
  auto plain = finalize_take(in_memory(samples), false);
  ASSERT_TRUE(plain);

  ScalingSuppressor nearly_silent(0.01f);
  auto kept = finalize_take(in_memory(samples), true, &nearly_silent);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *plain);

  ScalingSuppressor gentle(0.5f);
  auto reduced = finalize_take(in_memory(samples), true, &gentle);
  ASSERT_TRUE(reduced);
  EXPECT_NEAR(rms(*reduced), 0.5f * rms(*plain), 0.05f * rms(*plain));
}

TEST(FinalizeTake, TheBuiltInSuppressorKeepsSpeechLikeAudio) {
  auto suppressor = make_noise_suppressor();
  ASSERT_TRUE(suppressor);
  std::vector<float> samples(32000);
  auto hiss = noise(samples.size(), 0.01f);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220 * i / 16000.0)) + hiss[i];
  auto out = suppress_noise(samples, *suppressor);
  ASSERT_NEAR(static_cast<double>(out.size()), static_cast<double>(samples.size()), 2.0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); }));
  EXPECT_GT(rms(out), 0.05f);
}

TEST(FinalizeTake, TheSpillFileIsTheTakeAndIsDeletedOnceRead) {
  testkit::TempDir dir;
  const fs::path spill = dir / "take.capture.wav";
  ASSERT_TRUE(write_wav_i16(spill, 16000, std::vector<float>(1600, 0.25f)));
  CapturedAudio a;
  a.spill.emplace(spill);
  auto take = finalize_take(std::move(a), false);
  ASSERT_TRUE(take);
  EXPECT_EQ(take->size(), 1600u);
  EXPECT_FALSE(fs::exists(spill));
}

TEST(FinalizeTake, AnUnreadableSpillIsKeptNotReplacedByMemory) {
  base::logging::ScopedCapture logs;
  testkit::TempDir dir;
  const fs::path spill = dir / "take.capture.wav";
  testkit::write_text(spill, "not a wav");
  CapturedAudio a;
  a.spill.emplace(spill);
  auto take = finalize_take(std::move(a), false);
  ASSERT_FALSE(take);
  EXPECT_TRUE(take.error().keep_for_recovery);
  EXPECT_EQ(take.error().spill, spill);
  EXPECT_TRUE(fs::exists(spill));
  EXPECT_TRUE(logs.contains("M3 capture spill unreadable"));

  auto none = finalize_take(in_memory({}), false);
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().keep_for_recovery);
  EXPECT_EQ(none.error().text, no_audio_captured_text());
}

}  // namespace
}  // namespace audio::record
