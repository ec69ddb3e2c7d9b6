#include "audio/stream_dsp.h"

#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/audio_testutil.h"
#include "audio/consumer.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "tests/testkit/testkit.h"

namespace audio::record {
namespace {

namespace fs = std::filesystem;
using testing_helpers::sine;

// Feeds `seconds` of a signal in 10 ms blocks.
template <typename Gen>
void feed(StreamDsp& dsp, std::uint32_t rate, double seconds, Gen gen) {
  std::size_t frames = rate / 100;
  auto blocks = static_cast<std::size_t>(seconds * 100);
  for (std::size_t b = 0; b < blocks; ++b) dsp.push(gen(frames, b * frames));
}

auto full_scale(std::uint32_t rate, std::uint16_t ch) {
  return [=](std::size_t n, std::size_t first) { return sine(rate, ch, n, 1000, 1.0, first); };
}

TEST(StreamDsp, GainBringsTheTakeTowardsATenthRms) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    double amplitude;
    float gain;
  } cases[] = {
      // full scale: min(0.1 / 0.707, 0.99 / 1.0)
      {"full-scale stereo 48k", 48000, 2, 1.0, 0.1414f},
      {"full-scale mono 16k", 16000, 1, 1.0, 0.1414f},
      // rms 0.00707, peak 0.01: min(14.1, 99) - not capped
      {"quiet", 44100, 1, 0.01, 14.14f},
      // silence: rms below 0.0001
      {"silence", 48000, 1, 0.0, 1.0f},
  };
  for (const auto& c : cases) {
    StreamDsp dsp(c.rate, c.channels);
    feed(dsp, c.rate, 1.0,
         [&](std::size_t n, std::size_t first) { return sine(c.rate, c.channels, n, 1000, c.amplitude, first); });
    auto audio = dsp.take();
    EXPECT_NEAR(audio.gain, c.gain, c.gain * 0.001) << c.name;
    EXPECT_EQ(audio.sample_rate, c.rate) << c.name;
    EXPECT_NEAR(static_cast<double>(audio.samples.size()), 16000.0, 1.0) << c.name;
  }
}

TEST(StreamDsp, GainIsCappedAt64AndOneNanDisablesIt) {
  // Steady rms 0.001 with peaks of 0.01 would want min(100, 99): the cap gives 64.
  StreamDsp quiet(16000, 1);
  std::vector<float> block(1600);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i % 100 == 0) ? 0.01f : ((i % 2) ? 0.0007f : -0.0007f);
  for (int i = 0; i < 10; ++i) quiet.push(block);
  EXPECT_EQ(quiet.take().gain, 64.0f);

  StreamDsp with_nan(48000, 2);
  feed(with_nan, 48000, 0.5, full_scale(48000, 2));
  auto bad = sine(48000, 2, 480, 1000);
  bad[77] = std::numeric_limits<float>::quiet_NaN();
  with_nan.push(bad);
  feed(with_nan, 48000, 0.5, full_scale(48000, 2));
  EXPECT_EQ(with_nan.take().gain, 1.0f);
}

TEST(StreamDsp, StereoDownMixAveragesEachFrame) {
  StreamDsp dsp(16000, 2);
  std::vector<float> block;
  for (int i = 0; i < 800; ++i) block.insert(block.end(), {0.5f, -0.5f});
  dsp.push(block);
  auto audio = dsp.take();
  ASSERT_EQ(audio.samples.size(), 800u);
  EXPECT_THAT(audio.samples, testing::Each(0.0f));
}

TEST(StreamDsp, TakeLeavesTheDspAsNew) {
  StreamDsp dsp(48000, 2);
  feed(dsp, 48000, 0.2, full_scale(48000, 2));
  auto first = dsp.take();
  EXPECT_EQ(dsp.produced(), 0u);
  feed(dsp, 48000, 0.2, full_scale(48000, 2));
  auto second = dsp.take();
  EXPECT_EQ(first.samples, second.samples);  // same input, same fresh filter state
}

TEST(LevelMeter, FullScaleReadsFullAndDecaysBy40PerBlock) {
  std::atomic<std::uint32_t> cell{0};
  update_level(cell, sine(48000, 2, 480, 1000));
  EXPECT_EQ(cell.load(), 1000u);
  std::vector<float> silence(960, 0.0f);
  for (int i = 1; i <= 25; ++i) {
    update_level(cell, silence);
    EXPECT_EQ(cell.load(), 1000u - 40u * static_cast<unsigned>(i));
  }
  update_level(cell, silence);
  EXPECT_EQ(cell.load(), 0u);
  update_level(cell, {});
  EXPECT_EQ(cell.load(), 0u);
  // peak 0.1, rms 0.1: 0.035 + 0.22 = 0.255
  update_level(cell, std::vector<float>(100, 0.1f));
  EXPECT_EQ(cell.load(), 255u);
}

// Limits how large this process may make a file, turning further growth into a write
// error, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit l = old_;
    l.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// The whole 16 kHz output of a take, computed without spill or journal.
std::vector<float> reference_output(double seconds) {
  StreamDsp dsp(48000, 2);
  feed(dsp, 48000, seconds, full_scale(48000, 2));
  return dsp.take().samples;
}

TEST(StreamDsp, SpillKeepsOnlyTheNewestSecondInMemory) {
  testkit::TempDir dir;
  auto spill = SpillWriter::open(dir / "recordings" / "take.wav", dir / "recovery");
  ASSERT_TRUE(spill);
  StreamDsp dsp(48000, 2);
  dsp.install(std::nullopt, std::move(spill));
  for (int b = 0; b < 1000; ++b) {  // 10 s
    dsp.push(sine(48000, 2, 480, 1000, 1.0, static_cast<std::size_t>(b) * 480));
    ASSERT_LE(dsp.output().size(), StreamDsp::kKeepInMemory + 160);
  }
  EXPECT_GT(dsp.spilled(), 0u);
  EXPECT_EQ(dsp.produced(), dsp.spilled() + dsp.output().size());

  auto audio = dsp.take();
  EXPECT_TRUE(audio.samples.empty());
  EXPECT_FALSE(audio.damaged);
  ASSERT_TRUE(audio.spill);
  EXPECT_EQ(audio.spill->path(), dir / "recordings" / "take.capture.wav");
  auto on_disk = read_wav_16k_mono(audio.spill->path());
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(*on_disk, reference_output(10.0));

  auto path = audio.spill->path();
  audio.spill.reset();
  EXPECT_FALSE(fs::exists(path));  // dropping the handed-over spill deletes it
}

TEST(StreamDsp, ASpillThatFailsMidTakeKeepsTheBeginningAndMarksTheTakeDamaged) {
  testkit::TempDir dir;
  base::logging::ScopedCapture logs;
  CapturedAudio audio;
  {
    auto spill = SpillWriter::open(dir / "take.wav", dir / "recovery");
    ASSERT_TRUE(spill);
    StreamDsp dsp(48000, 2);
    dsp.install(std::nullopt, std::move(spill));
    FileSizeLimit limit(100'000);  // about 1.5 s of float samples
    feed(dsp, 48000, 6.0, full_scale(48000, 2));
    audio = dsp.take();
  }
  EXPECT_TRUE(logs.contains("M3 capture spill failed after "));
  EXPECT_TRUE(logs.contains("— the take stays in RAM"));
  EXPECT_TRUE(audio.damaged);
  ASSERT_TRUE(audio.spill);
  auto head = read_wav_16k_mono(audio.spill->path());
  ASSERT_TRUE(head) << head.error();
  EXPECT_GT(head->size(), 16000u);
  // Spilled beginning followed by what stayed in memory is the whole take, once.
  std::vector<float> whole = *head;
  whole.insert(whole.end(), audio.samples.begin(), audio.samples.end());
  EXPECT_EQ(whole, reference_output(6.0));
}

TEST(StreamDsp, ASpillFileThatCannotBeCreatedLeavesTheTakeInMemory) {
  testkit::TempDir dir;
  testkit::write_text(dir / "file", "x");
  base::logging::ScopedCapture logs;
  EXPECT_FALSE(SpillWriter::open(dir / "file" / "sub" / "take.wav", dir / "recovery"));
  EXPECT_TRUE(logs.contains("M3 capture spill off for this take (dir): "));

  StreamDsp dsp(48000, 2);
  dsp.install(std::nullopt, std::nullopt);
  feed(dsp, 48000, 3.0, full_scale(48000, 2));
  auto audio = dsp.take();
  EXPECT_FALSE(audio.spill);
  EXPECT_FALSE(audio.damaged);
  EXPECT_EQ(audio.samples, reference_output(3.0));
}

}  // namespace
}  // namespace audio::record
