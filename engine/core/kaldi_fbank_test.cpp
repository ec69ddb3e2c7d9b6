#include "engine/core/kaldi_fbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/frontend_testutil.h"

namespace transcribe {
namespace {

using frontend_testdata::read_matrix;
using frontend_testdata::test_signal;
using frontend_testdata::worst_difference;

// 25 ms frames every 10 ms at 16 kHz, 80 banks, one frame per row.
KaldiFbankParams plain_params() {
  KaldiFbankParams p;
  p.num_mels = 80;
  p.sample_rate = 16000;
  p.frame_length = 400;
  p.frame_shift = 160;
  p.lfr_m = 1;
  p.lfr_n = 1;
  p.feature_dim = 80;
  return p;
}

std::unique_ptr<KaldiFbankFrontend> make(KaldiFbankParams p) {
  auto made = KaldiFbankFrontend::create(std::move(p));
  EXPECT_TRUE(made.has_value()) << made.error();
  return made ? std::move(*made) : nullptr;
}

void expect_matches(const std::vector<float>& got, int32_t rows, const std::string& fixture, double tolerance) {
  const auto ref = read_matrix(fixture);
  ASSERT_EQ(rows, ref.rows);
  ASSERT_EQ(got.size(), ref.values.size());
  const auto [worst, worst_at] = worst_difference(got, ref.values);
  EXPECT_LE(worst, tolerance) << "row " << worst_at / ref.cols << " column " << worst_at % ref.cols << ": got "
                              << got[worst_at] << ", reference " << ref.values[worst_at];
}

TEST(KaldiFbank, FrameCounts) {
  const auto fe = make(plain_params());
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->fft_size(), 512);
  EXPECT_EQ(fe->mel_banks().size(), 80u * 257u);
  const std::vector<float> x = test_signal(16000, 4);
  for (const auto& [n, rows] : {std::pair<size_t, int32_t>{399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}}) {
    SCOPED_TRACE(n);
    std::vector<float> out(3, 1.0f);
    EXPECT_EQ(fe->compute(x.data(), n, out), rows);
    EXPECT_EQ(out.size(), static_cast<size_t>(rows) * 80u);
  }
  std::vector<float> out(3, 1.0f);
  EXPECT_EQ(fe->compute(nullptr, 16000, out), 0);
  EXPECT_TRUE(out.empty());

  KaldiFbankParams p = plain_params();
  p.lfr_n = 0;
  const auto no_step = make(p);
  ASSERT_TRUE(no_step);
  EXPECT_EQ(no_step->compute(x.data(), x.size(), out), 0);
  EXPECT_TRUE(out.empty());
}

// torchaudio's banks are triangles linear in mel; ours are linear in Hz between the
// same mel-spaced edges, which moves a bank's log energy by at most about 0.013 on
// this signal. The second fixture takes torchaudio's framing, DC removal, pre-emphasis
// and window with our bank shape, so everything else is held to float precision.
TEST(KaldiFbank, MatchesTorchaudio) {
  const auto fe = make(plain_params());
  ASSERT_TRUE(fe);
  const std::vector<float> x = test_signal(16000, 4);
  std::vector<float> out;
  const int32_t rows = fe->compute(x.data(), x.size(), out);
  expect_matches(out, rows, "kaldi_fbank_80.bin", 0.02);
  expect_matches(out, rows, "kaldi_fbank_80_hz_triangles.bin", 5e-4);
}

TEST(KaldiFbank, LowFrameRateStackingAndCmvnMatchReference) {
  const std::vector<float> x = test_signal(16000, 4);
  std::vector<float> frames;
  ASSERT_EQ(make(plain_params())->compute(x.data(), x.size(), frames), 98);

  KaldiFbankParams p = plain_params();
  p.lfr_m = 7;
  p.lfr_n = 6;
  p.feature_dim = 560;
  std::vector<float> stacked;
  ASSERT_EQ(make(p)->compute(x.data(), x.size(), stacked), 17);
  const auto expect_row = [&](int32_t row, std::vector<int32_t> sources) {
    for (int32_t k = 0; k < 7; ++k)
      for (int32_t b = 0; b < 80; ++b)
        ASSERT_EQ(stacked[row * 560 + k * 80 + b], frames[sources[k] * 80 + b]) << "row " << row << " slot " << k;
  };
  expect_row(0, {0, 0, 0, 0, 1, 2, 3});
  expect_row(1, {3, 4, 5, 6, 7, 8, 9});
  expect_row(16, {93, 94, 95, 96, 97, 97, 97});

  p.apply_cmvn = true;
  for (int d = 0; d < 560; ++d) {
    p.cmvn_shift.push_back(static_cast<float>(-8.0 + 0.01 * d));
    p.cmvn_scale.push_back(static_cast<float>(0.25 + 0.001 * d));
  }
  std::vector<float> normalised;
  const int32_t rows = make(p)->compute(x.data(), x.size(), normalised);
  expect_matches(normalised, rows, "kaldi_lfr7_6_cmvn.bin", 5e-4);
}

TEST(KaldiFbank, SilentFramesSitOnTheLogFloor) {
  const auto fe = make(plain_params());
  ASSERT_TRUE(fe);
  // A constant is all DC, which the per-frame mean removal takes out entirely.
  const std::vector<float> x(560, 0.3f);
  std::vector<float> out;
  ASSERT_EQ(fe->compute(x.data(), x.size(), out), 2);
  for (float v : out) ASSERT_NEAR(v, -15.9424, 1e-4);
}

TEST(KaldiFbank, UpscalingShiftsLogEnergiesBySixteenBitRange) {
  KaldiFbankParams p = plain_params();
  const std::vector<float> x = test_signal(4000, 12);
  std::vector<float> up, raw;
  ASSERT_EQ(make(p)->compute(x.data(), x.size(), up), 23);
  p.upscale_samples = false;
  ASSERT_EQ(make(p)->compute(x.data(), x.size(), raw), 23);
  const double shift = std::log(32768.0 * 32768.0);  // about 20.79
  int compared = 0;
  for (size_t i = 0; i < up.size(); ++i) {
    if (raw[i] < -15.0f) continue;  // near the floor the difference is not a pure shift
    EXPECT_NEAR(up[i] - raw[i], shift, 1e-3) << i;
    ++compared;
  }
  EXPECT_GT(compared, static_cast<int>(up.size()) / 2);
}

TEST(KaldiFbank, WiderRowsKeepZerosPastTheStackedFrames) {
  KaldiFbankParams p = plain_params();
  p.lfr_m = 3;
  p.lfr_n = 2;
  p.feature_dim = 250;
  const std::vector<float> x = test_signal(2000, 13);
  std::vector<float> out;
  const int32_t rows = make(p)->compute(x.data(), x.size(), out);
  ASSERT_EQ(rows, 6);  // every 2nd of 11 frames
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t d = 0; d < 240; ++d) EXPECT_NE(out[r * 250 + d], 0.0f);
    for (int32_t d = 240; d < 250; ++d) EXPECT_EQ(out[r * 250 + d], 0.0f);
  }
}

TEST(KaldiFbank, RefusesParametersThatWouldReadPastTheirVectors) {
  struct Case {
    const char* name;
    std::function<void(KaldiFbankParams&)> setup;
    const char* message_part;
  };
  const auto cmvn = [](size_t shift, size_t scale) {
    return [=](KaldiFbankParams& p) {
      p.apply_cmvn = true;
      p.cmvn_shift.assign(shift, 0.0f);
      p.cmvn_scale.assign(scale, 1.0f);
    };
  };
  const Case cases[] = {
      {"shift one short", cmvn(79, 80), "shorter than the feature width 80"},
      {"scale one short", cmvn(80, 79), "shorter than the feature width 80"},
      {"both empty", cmvn(0, 0), "CMVN"},
      {"row narrower than the stack", [](KaldiFbankParams& p) { p.lfr_m = 2; }, "smaller than 2 stacked frames"},
      {"no banks", [](KaldiFbankParams& p) { p.num_mels = 0; }, "positive sizes"},
      {"zero shift", [](KaldiFbankParams& p) { p.frame_shift = 0; }, "positive sizes"},
      {"zero frame length", [](KaldiFbankParams& p) { p.frame_length = 0; }, "positive sizes"},
      {"no frames stacked", [](KaldiFbankParams& p) { p.lfr_m = 0; }, "lfr_m"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KaldiFbankParams p = plain_params();
    k.setup(p);
    const auto made = KaldiFbankFrontend::create(std::move(p));
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().find(k.message_part), std::string::npos) << made.error();
  }
  // Vectors longer than a row are fine: only the first feature_dim values are used.
  KaldiFbankParams p = plain_params();
  cmvn(100, 100)(p);
  EXPECT_TRUE(KaldiFbankFrontend::create(std::move(p)).has_value());
}

}  // namespace
}  // namespace transcribe
