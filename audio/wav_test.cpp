#include "audio/wav.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/resample.h"
#include "tests/testkit/testkit.h"

namespace audio::record {
namespace {

std::vector<short> read_shorts(const std::filesystem::path& p, SF_INFO& info) {
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  if (!f) return {};
  std::vector<short> v(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_short(f, v.data(), static_cast<sf_count_t>(v.size()));
  sf_close(f);
  return v;
}

void write_with(const std::filesystem::path& p, int format, int rate, int channels, const std::vector<short>& data) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_write_short(f, data.data(), static_cast<sf_count_t>(data.size()));
  sf_close(f);
}

TEST(ClipSample, ClampsScalesAndTruncates) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{1.5f, 32767},     {-1.5f, -32767}, {0.99999f, 32766}, {1.0f, 32767},
               {-1.0f, -32767},   {0.0f, 0},       {-0.5f, -16383},   {std::numeric_limits<float>::quiet_NaN(), 0},
               {INFINITY, 32767}, {-INFINITY, -32767}};
  for (auto c : cases) EXPECT_EQ(clip_sample(c.in), c.out) << c.in;
}

TEST(WriteWavI16, WritesA16BitMonoClipReadersAccept) {
  testkit::TempDir dir;
  auto p = dir / "t.wav";
  ASSERT_TRUE(write_wav_i16(p, 16000, std::vector<float>{1.5f, -1.5f, 0.99999f, 0.0f}));
  SF_INFO info{};
  EXPECT_THAT(read_shorts(p, info), testing::ElementsAre(32767, -32767, 32766, 0));
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);

  auto back = read_wav_16k_mono(p);
  ASSERT_TRUE(back) << back.error();
  EXPECT_THAT(*back, testing::ElementsAre(32767 / 32768.0f, -32767 / 32768.0f, 32766 / 32768.0f, 0.0f));

  auto bad = write_wav_i16(dir / "missing" / "t.wav", 16000, std::vector<float>{0});
  EXPECT_FALSE(bad);
}

TEST(WavWriter, FilesArePrivateAndALinkInTheirPlaceIsRefused) {
  testkit::TempDir dir;
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const mode_t old_mask = ::umask(0);  // nothing but the writer itself keeps the file private
  testkit::write_text(dir / "left.wav", "from before");
  ::chmod((dir / "left.wav").c_str(), 0666);
  for (const char* name : {"clip.wav", "left.wav"}) {
    ASSERT_TRUE(write_wav_i16(dir / name, 16000, std::vector<float>{0.5f})) << name;
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
  auto spill = WavWriter::create(dir / "spill.wav", 16000, WavWriter::Format::Float32);
  ASSERT_TRUE(spill) << spill.error();
  EXPECT_EQ(mode_of(dir / "spill.wav"), 0600u);
  ASSERT_TRUE(spill->finish());

  testkit::write_text(dir / "elsewhere.txt", "precious");
  std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "linked.wav");
  EXPECT_FALSE(write_wav_i16(dir / "linked.wav", 16000, std::vector<float>{0.5f}));
  ::umask(old_mask);
  EXPECT_EQ(testkit::read_text(dir / "elsewhere.txt"), "precious");
}

TEST(ReadWav16kMono, FloatFilesAreTakenAsTheyAre) {
  testkit::TempDir dir;
  auto p = dir / "f.wav";
  auto w = WavWriter::create(p, 16000, WavWriter::Format::Float32);
  ASSERT_TRUE(w);
  const std::vector<float> samples = {1.75f, -0.123456f, 0.0f, 3.0f};
  ASSERT_TRUE(w->write(samples));
  ASSERT_TRUE(w->finish());
  auto back = read_wav_16k_mono(p);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, samples);
}

TEST(ReadWav16kMono, AveragesChannelsAndResamplesOtherRates) {
  testkit::TempDir dir;
  auto p = dir / "cd.wav";
  std::vector<short> stereo;
  std::vector<float> average;
  for (int i = 0; i < 4410; ++i) {
    short l = static_cast<short>(10000 * std::sin(i * 0.05)), r = static_cast<short>(i % 200 - 100);
    stereo.push_back(l);
    stereo.push_back(r);
    average.push_back((l / 32768.0f + r / 32768.0f) / 2);
  }
  write_with(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, stereo);
  auto back = read_wav_16k_mono(p);
  ASSERT_TRUE(back) << back.error();
  auto expect = resample::resample_decimate(average, 44100, 16000);
  ASSERT_EQ(back->size(), expect.size());
  EXPECT_EQ(back->size(), 1600u);
  for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR((*back)[i], expect[i], 1e-6) << i;
}

TEST(ReadWav16kMono, ErrorsNameTheFile) {
  testkit::TempDir dir;
  auto missing = dir / "none.wav";
  auto r = read_wav_16k_mono(missing);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::StartsWith("open " + missing.string() + ": "));

  auto junk = dir / "junk.wav";
  testkit::write_text(junk, "not a wav file at all");
  EXPECT_THAT(read_wav_16k_mono(junk).error(), testing::StartsWith("open " + junk.string()));

  auto empty = dir / "empty.wav";
  ASSERT_TRUE(write_wav_i16(empty, 16000, {}));
  EXPECT_EQ(read_wav_16k_mono(empty).error(), "no audio samples in " + empty.string());

  // A header claiming a rate of 0.
  auto zero = dir / "zero.wav";
  ASSERT_TRUE(write_wav_i16(zero, 16000, std::vector<float>(100, 0.5f)));
  std::string bytes = testkit::read_text(zero);
  std::memset(bytes.data() + 24, 0, 4);  // sample rate
  std::memset(bytes.data() + 28, 0, 4);  // byte rate
  testkit::write_text(zero, bytes);
  auto z = read_wav_16k_mono(zero);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error(), "no audio samples in " + zero.string());
}

// Headers no microphone or recorder writes are refused before a sample is read: a rate
// of 1 Hz once asked the resampler for gigabytes.
TEST(ReadWav16kMono, RefusesRatesAndChannelCountsNoRecorderProduces) {
  testkit::TempDir dir;
  const struct {
    int rate;
    int channels;
    const char* says;
  } cases[] = {
      {1, 1, "says its audio has 1 samples a second; Murmel reads audio recorded at 8000 to 192000 samples a second"},
      {4000, 1, "says its audio has 4000 samples a second"},
      {384000, 1, "says its audio has 384000 samples a second"},
      {16000, 40, "says it has 40 channels; Murmel reads 1 to 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const auto p = dir / "odd.wav";
    write_with(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, c.channels, std::vector<short>(c.channels * 64, 1000));
    auto whole = read_wav_16k_mono(p);
    ASSERT_FALSE(whole);
    EXPECT_THAT(whole.error(), testing::HasSubstr(c.says));
    auto stream = WavReader::open(p);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), whole.error());
  }
}

// Read a block at a time, a file gives the samples it gives read whole, whatever its rate.
TEST(WavReader, BlocksAddUpToTheWholeFile) {
  testkit::TempDir dir;
  for (const int rate : {16000, 44100, 48000}) {
    SCOPED_TRACE(rate);
    const auto p = dir / "tone.wav";
    std::vector<short> stereo;
    for (int i = 0; i < rate * 3; ++i) {
      stereo.push_back(static_cast<short>(8000 * std::sin(i * 0.03)));
      stereo.push_back(static_cast<short>(4000 * std::sin(i * 0.011)));
    }
    write_with(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2, stereo);
    auto whole = read_wav_16k_mono(p);
    ASSERT_TRUE(whole) << whole.error();
    auto reader = WavReader::open(p);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_NEAR(reader->declared_seconds(), 3.0, 1e-9);
    std::vector<float> blocks;
    while (reader->read(blocks, 5000) > 0) {
    }
    EXPECT_EQ(blocks, *whole);
    EXPECT_NEAR(static_cast<double>(blocks.size()), 48000.0, 2.0);
  }
}

TEST(WavShortfall, NamesAFileCutShortOfItsHeaderAndNothingElse) {
  testkit::TempDir dir;
  const auto whole = dir / "whole.wav";
  ASSERT_TRUE(write_wav_i16(whole, 16000, std::vector<float>(16000 * 11, 0.25f)));
  EXPECT_FALSE(wav_shortfall(whole));
  // The same file cut after its first second.
  const auto cut = dir / "cut.wav";
  std::filesystem::copy_file(whole, cut);
  std::filesystem::resize_file(cut, 44 + 16000 * 2);
  const auto short_of = wav_shortfall(cut);
  ASSERT_TRUE(short_of);
  EXPECT_DOUBLE_EQ(short_of->declared_seconds, 11.0);
  EXPECT_DOUBLE_EQ(short_of->held_seconds, 1.0);
  // A writer that never finished wrote no length: the reader takes what is there.
  const auto unfinished = dir / "unfinished.wav";
  std::filesystem::copy_file(cut, unfinished);
  {
    std::fstream f(unfinished, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    const char zero[4] = {0, 0, 0, 0};
    f.write(zero, 4);
  }
  EXPECT_FALSE(wav_shortfall(unfinished));
  testkit::write_text(dir / "text.wav", "not a wav file at all");
  EXPECT_FALSE(wav_shortfall(dir / "text.wav"));
  EXPECT_FALSE(wav_shortfall(dir / "none.wav"));
}

}  // namespace
}  // namespace audio::record
