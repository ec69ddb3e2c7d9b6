#include "engine/core/mel_frontend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/frontend_testutil.h"

namespace transcribe {
namespace {

using frontend_testdata::read_matrix;
using frontend_testdata::test_signal;
using frontend_testdata::worst_difference;

struct Features {
  transcribe_status status = -1;
  std::vector<float> values;
  int32_t mels = -1;
  int32_t frames = -1;
  float at(int32_t m, int32_t u) const { return values[static_cast<size_t>(m) * frames + u]; }
};

Features run(const MelConfig& config, const std::vector<float>& x, int32_t n_threads = 0) {
  Features f;
  f.status = MelFrontend(config).compute(x.data(), x.size(), f.values, f.mels, f.frames, n_threads);
  return f;
}

MelConfig whisper_like() {
  MelConfig c;
  c.num_mels = 80;
  c.n_fft = 400;
  c.win_length = 400;
  c.hop_length = 160;
  c.pre_emphasis = 0.0f;
  c.window = "hann_periodic";
  c.pad_mode = "reflect";
  c.normalize = "per_utterance";
  return c;
}

void expect_matches(const Features& f, const std::string& fixture, double tolerance) {
  const auto ref = read_matrix(fixture);
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  ASSERT_EQ(f.mels, ref.rows);
  ASSERT_EQ(f.frames, ref.cols);
  ASSERT_EQ(f.values.size(), ref.values.size());
  const auto [worst, worst_at] = worst_difference(f.values, ref.values);
  EXPECT_LE(worst, tolerance) << "band " << worst_at / ref.cols << " frame " << worst_at % ref.cols << ": got "
                              << f.values[worst_at] << ", torch " << ref.values[worst_at];
}

TEST(MelFrontend, OneSecondConstantPaddingPerFeatureMatchesTorch) {
  MelConfig c;  // defaults: 128 bands, n_fft 512, window 400, hop 160
  c.pad_mode = "constant";
  const Features f = run(c, test_signal(16000, 2));
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  ASSERT_EQ(f.mels, 128);
  ASSERT_EQ(f.frames, 101);
  ASSERT_EQ(f.values.size(), 128u * 101u);
  for (int32_t m = 0; m < 128; ++m) {
    EXPECT_EQ(f.at(m, 100), 0.0f) << "band " << m;
    double sum = 0.0, sq = 0.0;
    for (int32_t u = 0; u < 100; ++u) sum += f.at(m, u);
    const double mean = sum / 100;
    for (int32_t u = 0; u < 100; ++u) sq += (f.at(m, u) - mean) * (f.at(m, u) - mean);
    EXPECT_NEAR(mean, 0.0, 1e-5) << "band " << m;
    EXPECT_NEAR(std::sqrt(sq / 99), 1.0, 1e-3) << "band " << m;
  }
  expect_matches(f, "mel_constant_per_feature_512.bin", 1e-4);
}

TEST(MelFrontend, ThirtySecondsWhisperLikeMatchesTorch) {
  const Features f = run(whisper_like(), test_signal(480000, 1));
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  EXPECT_EQ(f.mels, 80);
  EXPECT_EQ(f.frames, 3000);
  expect_matches(f, "mel_reflect_per_utterance_400.bin", 1e-4);
}

// Without normalisation the absolute level shows: a stray scale factor in the power
// spectrum would move every value by a constant.
TEST(MelFrontend, PowerOfTwoPathRawLogMelMatchesTorch) {
  MelConfig c;
  c.num_mels = 80;
  c.win_length = 512;
  c.window = "hann_periodic";
  c.normalize = "none";
  expect_matches(run(c, test_signal(32000, 3)), "mel_reflect_none_512.bin", 1e-4);
}

TEST(MelFrontend, FrameCountsAndRefusals) {
  struct Case {
    const char* name;
    std::function<void(MelConfig&)> setup;
    size_t n;
    transcribe_status status;
    int32_t frames;
  };
  const auto with = [](const char* pad, const char* norm, int32_t n_fft = 512) {
    return [=](MelConfig& c) {
      c.pad_mode = pad;
      c.normalize = norm;
      c.n_fft = n_fft;
    };
  };
  const Case cases[] = {
      {"none: one window gives one frame", with("none", "none"), 400, 0, 1},
      {"none: one sample short", with("none", "none"), 399, 1, 0},
      {"none: one sample short, own FFT", with("none", "none", 400), 399, 1, 0},
      {"constant: one hop gives two frames", with("constant", "none"), 160, 0, 2},
      {"constant: one sample short of a hop", with("constant", "none"), 159, 1, 0},
      {"reflect: needs more than half an FFT", with("reflect", "none"), 257, 0, 2},
      {"reflect: half an FFT is too few", with("reflect", "none"), 256, 1, 0},
      {"reflect: too few, own FFT", with("reflect", "none", 400), 200, 1, 0},
      {"reflect: one hop is too few for one FFT", with("reflect", "per_feature"), 160, 1, 0},
      {"per_utterance: one frame", with("none", "per_utterance"), 400, 1, 0},
      {"global: one frame", with("none", "global"), 400, 1, 0},
      {"per_utterance: two frames give one column", with("constant", "per_utterance"), 160, 0, 1},
      {"n_fft above the window length is unusable", [](MelConfig& c) { c.win_length = 513; }, 16000, 1, 0},
      {"zero hop is unusable", [](MelConfig& c) { c.hop_length = 0; }, 16000, 1, 0},
      {"zero n_fft is unusable", [](MelConfig& c) { c.n_fft = 0; }, 16000, 1, 0},
      {"filterbank of the wrong size is unusable",
       [](MelConfig& c) { c.mel_filterbank.assign(128 * 256, 1.0f); }, 16000, 1, 0},
  };
  const std::vector<float> signal = test_signal(16000, 5);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MelConfig c;
    k.setup(c);
    const std::vector<float> x(signal.begin(), signal.begin() + static_cast<long>(k.n));
    std::vector<float> out{42.0f, 43.0f};
    int32_t mels = -7, frames = -7;
    const transcribe_status s = MelFrontend(c).compute(x.data(), x.size(), out, mels, frames, 0);
    EXPECT_EQ(s, k.status);
    if (k.status == TRANSCRIBE_OK) {
      EXPECT_EQ(frames, k.frames);
      EXPECT_EQ(mels, c.num_mels);
      EXPECT_EQ(out.size(), static_cast<size_t>(mels) * frames);
    } else {
      EXPECT_EQ(out, (std::vector<float>{42.0f, 43.0f}));
      EXPECT_EQ(mels, -7);
      EXPECT_EQ(frames, -7);
    }
  }
  std::vector<float> out{1.0f};
  int32_t mels = -7, frames = -7;
  EXPECT_EQ(MelFrontend(MelConfig{}).compute(nullptr, 16000, out, mels, frames, 0), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, std::vector<float>{1.0f});
}

TEST(MelFrontend, PerUtteranceClampsEightBelowItsOwnMaximum) {
  // Only band 0 sees any power; the silent bands fall to the clamp below its level.
  MelConfig c;
  c.pad_mode = "constant";
  c.normalize = "per_utterance";
  c.mel_filterbank.assign(128 * 257, 0.0f);
  std::fill_n(c.mel_filterbank.begin(), 257, 1.0f);
  const Features f = run(c, test_signal(160, 11));
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  ASSERT_EQ(f.frames, 1);
  const float top = f.at(0, 0);
  EXPECT_EQ(*std::max_element(f.values.begin(), f.values.end()), top);
  for (int32_t m = 1; m < 128; ++m) EXPECT_FLOAT_EQ(f.at(m, 0), top - 2.0f) << "band " << m;  // (M - 8 + 4) / 4
}

TEST(MelFrontend, GlobalClampsAtFixedMaximum) {
  MelConfig c = whisper_like();
  c.normalize = "global";
  const Features loud = run(c, test_signal(8000, 6));
  ASSERT_EQ(loud.status, TRANSCRIBE_OK);
  EXPECT_GE(*std::min_element(loud.values.begin(), loud.values.end()), -0.625f);
  EXPECT_GT(*std::max_element(loud.values.begin(), loud.values.end()), -0.625f);
  const Features silent = run(c, std::vector<float>(8000, 0.0f));
  ASSERT_EQ(silent.status, TRANSCRIBE_OK);
  for (float v : silent.values) ASSERT_FLOAT_EQ(v, -0.625f);
}

TEST(MelFrontend, LogClampFloorsOnlyOnThePowerOfTwoPath) {
  MelConfig c;
  c.normalize = "none";
  c.log_clamp_min = 1.0f;
  const std::vector<float> quiet(4000, 0.0f);
  const Features pow2 = run(c, quiet);
  ASSERT_EQ(pow2.status, TRANSCRIBE_OK);
  for (float v : pow2.values) ASSERT_EQ(v, 0.0f);  // ln(max(0, 1)) everywhere, last column blanked
  c.n_fft = 400;
  const Features own = run(c, quiet);
  ASSERT_EQ(own.status, TRANSCRIBE_OK);
  EXPECT_NEAR(own.at(0, 0), std::log(5.960464477539063e-08), 1e-4);
}

TEST(MelFrontend, ResultsDoNotDependOnWorkerCount) {
  struct Input {
    int32_t n_fft;
    size_t n;
  };
  for (const Input in : {Input{512, 480}, Input{400, 480}, Input{512, 16000}, Input{400, 16000}}) {
    SCOPED_TRACE(testing::Message() << "n_fft " << in.n_fft << ", " << in.n << " samples");
    MelConfig c;
    c.n_fft = in.n_fft;
    const std::vector<float> x = test_signal(in.n, 8);
    const Features one = run(c, x, 1);
    ASSERT_EQ(one.status, TRANSCRIBE_OK);
    for (int32_t threads : {0, 2, 3, 7, 64}) {
      const Features other = run(c, x, threads);
      ASSERT_EQ(other.status, TRANSCRIBE_OK);
      EXPECT_EQ(other.values, one.values) << threads << " threads";
    }
  }
}

// Sessions share one frontend and models are loaded side by side: concurrent calls on
// one frontend and concurrent construction (FFT planning) must neither race nor differ.
TEST(MelFrontend, ConcurrentUseAgreesWithSerialUse) {
  const MelConfig c;
  const MelFrontend shared(c);
  const std::vector<float> x = test_signal(8000, 14);
  const Features serial = run(c, x, 1);
  ASSERT_EQ(serial.status, TRANSCRIBE_OK);
  std::vector<Features> results(6);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] {
        Features& f = results[i];
        if (i % 2 == 0) {
          f.status = shared.compute(x.data(), x.size(), f.values, f.mels, f.frames, 2);
        } else {
          MelConfig own = c;
          own.n_fft = 256 << i;  // a plan of its own
          own.win_length = 256;
          MelFrontend(own).compute(x.data(), x.size(), f.values, f.mels, f.frames, 1);
          f.status = shared.compute(x.data(), x.size(), f.values, f.mels, f.frames, 1);
        }
      });
  }
  for (const Features& f : results) {
    EXPECT_EQ(f.status, TRANSCRIBE_OK);
    EXPECT_EQ(f.values, serial.values);
  }
}

// With an odd n_fft a symmetric centre padding leaves the last frame one sample short;
// every frame must still lie inside the buffer (AddressSanitizer checks the reads).
TEST(MelFrontend, OddFftLengthKeepsEveryFrameInsideTheSignal) {
  for (const char* pad : {"reflect", "constant", "none"}) {
    for (int32_t n_fft : {401, 1}) {
      SCOPED_TRACE(testing::Message() << pad << " n_fft " << n_fft);
      MelConfig c;
      c.n_fft = n_fft;
      c.win_length = n_fft;
      c.hop_length = n_fft == 1 ? 1 : 160;
      c.pad_mode = pad;
      c.normalize = "none";
      const size_t n = n_fft == 1 ? 5 : 1600;  // a whole number of hops: the last frame starts at n
      const Features f = run(c, test_signal(n, 9));
      ASSERT_EQ(f.status, TRANSCRIBE_OK);
      const int32_t expected = std::string(pad) == "none" ? static_cast<int32_t>((n - n_fft) / c.hop_length + 1)
                                                          : static_cast<int32_t>(n / c.hop_length + 1);
      EXPECT_EQ(f.frames, expected);
      for (float v : f.values) ASSERT_TRUE(std::isfinite(v));
    }
  }
}

TEST(MelFrontend, SingleValidFramePerFeatureGivesZeroNotNaN) {
  MelConfig c;
  c.pad_mode = "none";
  const Features f = run(c, test_signal(400, 10));
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  ASSERT_EQ(f.frames, 1);
  for (float v : f.values) EXPECT_EQ(v, 0.0f);
}

TEST(MelFrontend, WindowPlacement) {
  MelConfig c;  // n_fft 512, window 400: centring offset 56
  c.window_samples.assign(400, 1.0f);
  const auto ones_from = [](const std::vector<double>& w) {
    return std::find(w.begin(), w.end(), 1.0) - w.begin();
  };
  c.pad_mode = "none";
  EXPECT_EQ(ones_from(MelFrontend(c).window_table()), 0);
  c.pad_mode = "reflect";
  EXPECT_EQ(ones_from(MelFrontend(c).window_table()), 56);

  c.window_samples.clear();
  c.pad_mode = "none";
  const std::vector<double> hann = MelFrontend(c).window_table();
  ASSERT_EQ(hann.size(), 512u);
  // Computed Hann: centred whatever the padding, symmetric over its 400 samples.
  EXPECT_EQ(hann[55], 0.0);
  EXPECT_EQ(hann[456], 0.0);
  for (int i = 0; i < 400; ++i) {
    EXPECT_NEAR(hann[56 + i], 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 399), 1e-12) << i;
    EXPECT_NEAR(hann[56 + i], hann[455 - i], 1e-12) << i;
  }
}

}  // namespace
}  // namespace transcribe
