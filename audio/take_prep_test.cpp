#include "audio/take_prep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio/noise_suppressor.h"
#include "audio/resample.h"
#include "audio/stream_dsp.h"
#include "audio/wav.h"

namespace audio::record {
namespace {

// Voice in bursts over a hiss, 16 kHz.
std::vector<float> bursts(std::size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> hiss(0.0f, 0.01f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double on = std::fmod(t, 1.0) < 0.6 ? 1.0 : 0.0;
    v[i] = static_cast<float>(on * 0.2 * std::sin(2 * M_PI * 210 * t)) + hiss(rng);
  }
  return v;
}

// Feeds `samples` in blocks of changing size, as the capture's resampler hands them on.
PreparedTake stream(TakePrep& prep, const std::vector<float>& samples, float gain = 1.0f) {
  std::size_t at = 0;
  for (std::size_t k = 0; at < samples.size(); ++k) {
    const std::size_t n = std::min(samples.size() - at, std::size_t{37} + 211 * (k % 7));
    prep.push(std::span<const float>(samples).subspan(at, n), gain);
    at += n;
  }
  return prep.finish(gain);
}

// Voiced where the frame is loud: a detector whose decisions the test can predict.
class LoudFrames final : public vad::FrameVad {
 public:
  void reset() override {}
  std::expected<bool, std::string> is_zuzez(std::span<const float> frame) override {
    double sum = 0;
    for (float x : frame) sum += static_cast<double>(x) * x;
    return std::sqrt(sum / static_cast<double>(frame.size())) > 0.05;
  }
};

// Suppressed frame by frame while recording, the take comes out as the whole-take
// suppression makes it: as long, and the same signal.
TEST(TakePrep, StreamedNoiseSuppressionMatchesTheWholeTake) {
  for (std::size_t n : {std::size_t{479}, std::size_t{480}, std::size_t{16000 * 3 + 123}}) {
    const auto samples = bursts(n);
    auto whole_suppressor = make_noise_suppressor();
    ASSERT_NE(whole_suppressor, nullptr);
    const auto whole = suppress_noise(samples, *whole_suppressor);

    TakePrep prep(make_noise_suppressor(), std::nullopt);
    const auto streamed = stream(prep, samples);
    ASSERT_EQ(streamed.samples.size(), n);
    EXPECT_TRUE(streamed.suppressed);
    if (whole.empty()) continue;  // too short to suppress as a whole take
    ASSERT_EQ(whole.size(), n);
    double diff = 0, energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
      diff += std::pow(static_cast<double>(streamed.samples[i]) - whole[i], 2);
      energy += std::pow(static_cast<double>(whole[i]), 2);
    }
    EXPECT_LT(diff, 1e-4 * energy) << n << " samples";
  }
}

// The detector's decisions while recording are the ones a pass over the finished take
// takes, and the trim from them is the same.
TEST(TakePrep, StreamedVoiceDecisionsGiveTheWholeTakesTrim) {
  auto warm = std::make_shared<vad::WarmVad>(std::make_unique<LoudFrames>(), std::make_unique<LoudFrames>());
  std::vector<float> samples(16000 * 2, 0.0f);
  const auto voice = bursts(16000);
  samples.insert(samples.end(), voice.begin(), voice.end());
  samples.resize(samples.size() + 16000 * 2, 0.0f);

  auto pass = warm->begin_stream();
  ASSERT_TRUE(pass);
  // One take at a time judges on the second session.
  EXPECT_FALSE(warm->begin_stream());
  TakePrep prep(nullptr, std::move(pass));
  auto prepared = stream(prep, samples);
  ASSERT_TRUE(prepared.voiced);
  EXPECT_EQ(prepared.voiced->size(), samples.size() / vad::kFrame);
  EXPECT_FALSE(prepared.suppressed);
  EXPECT_EQ(prepared.samples, samples);
  EXPECT_TRUE(warm->begin_stream()) << "the finished take gave the detector back";

  auto whole = warm->isolate(samples, 16000);
  ASSERT_TRUE(whole);
  const auto streamed = vad::isolate_decided(*prepared.voiced, prepared.samples, 16000);
  EXPECT_EQ(streamed.has_speech, whole->has_speech);
  EXPECT_EQ(streamed.voiced_seconds, whole->voiced_seconds);
  ASSERT_TRUE(streamed.trimmed && whole->trimmed);
  EXPECT_EQ(*streamed.trimmed, *whole->trimmed);

  // A detector without a second session leaves the judging to the end of the take.
  auto single = std::make_shared<vad::WarmVad>(std::make_unique<LoudFrames>());
  EXPECT_FALSE(single->begin_stream());
}

// The detector hears the samples at the take's level, as the decode will.
TEST(TakePrep, TheDetectorHearsTheStreamAtTheTakesLevel) {
  auto warm = std::make_shared<vad::WarmVad>(std::make_unique<LoudFrames>(), std::make_unique<LoudFrames>());
  std::vector<float> quiet = bursts(16000);
  for (float& x : quiet) x *= 0.1f;  // 0.02 peaks: below the detector's 0.05 unlevelled
  TakePrep faint(nullptr, warm->begin_stream());
  auto unlevelled = stream(faint, quiet, 1.0f);
  TakePrep levelled(nullptr, warm->begin_stream());
  auto at_level = stream(levelled, quiet, 10.0f);
  ASSERT_TRUE(unlevelled.voiced && at_level.voiced);
  EXPECT_EQ(std::count(unlevelled.voiced->begin(), unlevelled.voiced->end(), true), 0);
  EXPECT_GT(std::count(at_level.voiced->begin(), at_level.voiced->end(), true), 10);
}

// The detector hears the stream at the take's level so far. A take whose stream hands on
// its first 10 ms alone used to be judged at the level of those 10 ms (up to 64 times the
// take's), and at some offsets of the detector's frames against the speech the clipped
// start kept it deaf for seconds: jfk's first 5 s were cut. Whatever the first block, the
// take is now judged as when its first block is its first quarter second.
TEST(TakePrep, AFewMillisecondsFirstAreJudgedAsTheFirstQuarterSecond) {
  const std::filesystem::path root = MURMEL_SOURCE_DIR;
  auto warm = vad::WarmVad::load(root / "third_party/onnxruntime/silero_vad_v4.onnx");
  auto jfk = read_wav_16k_mono(root / "third_party/speech/jfk.wav");
  ASSERT_TRUE(warm) << warm.error();
  ASSERT_TRUE(jfk) << jfk.error();
  const auto at48k = resample::resample_linear(*jfk, 16000, 48000);
  // Where the take starts in the recording, at 48 kHz ("And" begins 0.3 s in): starts that
  // lost seconds of speech when the first block came alone.
  for (std::size_t from : {14416u, 14480u, 14576u, 9720u, 9840u}) {
    SCOPED_TRACE(from);
    auto judged = [&](std::size_t first_block) {
      StreamDsp dsp(48000, 1);
      auto prep = std::make_shared<TakePrep>(make_noise_suppressor(), (*warm)->begin_stream());
      dsp.install(std::nullopt, std::nullopt, prep);
      std::size_t at = from;
      for (std::size_t n = first_block; at < at48k.size(); n = 480) {
        n = std::min(n, at48k.size() - at);
        dsp.push(std::span<const float>(at48k).subspan(at, n));
        at += n;
      }
      auto taken = dsp.take();
      return taken.prepared && taken.prepared->voiced ? *taken.prepared->voiced : std::vector<bool>{};
    };
    const auto alone = judged(480);
    const auto quarter = judged(12000);
    ASSERT_FALSE(quarter.empty());
    EXPECT_EQ(alone, quarter);
    const auto marked = vad::mark_speech(quarter);
    EXPECT_LT(std::find(marked.begin(), marked.end(), true) - marked.begin(), 10) << "the speech starts within 0.3 s";
  }
}

}  // namespace
}  // namespace audio::record
