#include "meetings/meeting_aec.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/resample.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "meetings/meeting_testutil.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using meetings::meeting_aec::aec_prepass;

std::vector<float> speech(const char* name, std::uint32_t rate) {
  auto s = audio::record::read_wav_16k_mono(testkit::fixture(std::string("echo/") + name));
  EXPECT_TRUE(s) << s.error();
  auto v = s.value_or(std::vector<float>{});
  return rate == 16000 ? v : audio::resample::resample_linear(v, 16000, rate);
}

void write(const fs::path& path, std::uint32_t rate, const std::vector<float>& samples) {
  ASSERT_TRUE(audio::record::write_wav_i16(path, rate, samples));
}

// Quiet room noise, the same on every run.
void add_noise(std::vector<float>& x, float amplitude, std::uint32_t seed) {
  for (auto& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v += amplitude * (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
  }
}

// A call: the far side speaks twice; the microphone hears it 40 ms later at half
// level, plus the local speaker and some noise.
struct Call {
  std::vector<float> sys, mic;
};
Call echo_call(std::uint32_t rate) {
  auto far = speech("far.wav", rate);
  auto local = speech("local.wav", rate);
  Call c;
  c.sys = far;
  c.sys.resize(far.size() + rate / 2, 0.0f);
  c.sys.insert(c.sys.end(), far.begin(), far.end());
  c.mic.assign(c.sys.size(), 0.0f);
  std::size_t delay = rate * 40 / 1000;
  for (std::size_t i = delay; i < c.mic.size(); ++i) c.mic[i] = 0.5f * c.sys[i - delay];
  for (std::size_t i = 0; i < local.size() && 3 * rate + i < c.mic.size(); ++i) c.mic[3 * rate + i] += local[i];
  add_noise(c.mic, 0.003f, 7);
  return c;
}

// The same far side, and a microphone that never hears it.
Call uncorrelated_call(std::uint32_t rate) {
  Call c = echo_call(rate);
  auto local = speech("local.wav", rate);
  std::fill(c.mic.begin(), c.mic.end(), 0.0f);
  for (std::size_t at = 0; at < c.mic.size(); at += local.size())
    for (std::size_t i = 0; i < local.size() && at + i < c.mic.size(); ++i) c.mic[at + i] = local[i];
  add_noise(c.mic, 0.003f, 11);
  return c;
}

TEST(AecPrepass, RefusesTracksItCannotCancel) {
  testkit::TempDir dir;
  write(dir / "mic44.wav", 44100, std::vector<float>(4410, 0.1f));
  write(dir / "sys48.wav", 48000, std::vector<float>(4800, 0.1f));
  write(dir / "mic8.wav", 8000, std::vector<float>(800, 0.1f));
  write(dir / "sys8.wav", 8000, std::vector<float>(800, 0.1f));
  {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir / "stereo.wav").c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(f);
    std::vector<float> frames(3200, 0.1f);
    sf_writef_float(f, frames.data(), 1600);
    sf_close(f);
    info = SF_INFO{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
    f = sf_open((dir / "double.wav").c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(f);
    sf_write_float(f, frames.data(), 1600);
    sf_close(f);
  }
  struct Case {
    const char* mic;
    const char* sys;
    std::string error;
  } cases[] = {
      {"mic44.wav", "sys48.wav", "rate mismatch: mic 44100 Hz, system 48000 Hz"},
      {"mic8.wav", "sys8.wav", "the WebRTC echo canceller needs 16-48 kHz, got 8000 Hz"},
      {"stereo.wav", "sys48.wav", "stereo.wav: 2 channels, expected mono"},
      {"mic44.wav", "stereo.wav", "stereo.wav: 2 channels, expected mono"},
      {"double.wav", "sys48.wav", "double.wav: unsupported Float/64"},
  };
  for (const auto& c : cases) {
    base::logging::ScopedCapture logs;
    auto r = aec_prepass(dir / c.mic, dir / c.sys, dir / "out.aec.wav");
    ASSERT_FALSE(r) << c.mic;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(logs.contains("meeting_aec prepass_failed file=out.aec.wav reason=\"" + c.error + "\""));
  }
  auto missing = aec_prepass(dir / "missing.wav", dir / "sys48.wav", dir / "out.aec.wav");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("open missing.wav: ")) << missing.error();
  EXPECT_EQ(meetings::test::names_in(dir.path()),
            (std::set<std::string>{"mic44.wav", "sys48.wav", "mic8.wav", "sys8.wav", "stereo.wav", "double.wav"}));
}

TEST(AecPrepass, ShortTracksKeepEveryMicrophoneSampleAndASecondRunSkips) {
  testkit::TempDir dir;
  std::vector<float> mic(1000), sys(300);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
  for (std::size_t i = 0; i < sys.size(); ++i) sys[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
  write(dir / "m.t0.wav", 16000, mic);
  write(dir / "m.t1.wav", 16000, sys);
  auto out = meetings::meeting_aec::aec_path_for(dir / "m.t0.wav");
  EXPECT_EQ(out, dir / "m.t0.aec.wav");
  auto r = aec_prepass(dir / "m.t0.wav", dir / "m.t1.wav", out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->skipped_existing);
  EXPECT_DOUBLE_EQ(r->seconds, 0.0625);
  EXPECT_LE(r->call_windows + r->local_windows, 1u);
  SF_INFO info{};
  SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
  ASSERT_TRUE(f);
  sf_close(f);
  EXPECT_EQ(info.frames, 1000);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  EXPECT_FALSE(fs::exists(dir / "m.t0.aec.wav.partial"));

  base::logging::ScopedCapture logs;
  auto again = aec_prepass(dir / "gone.wav", dir / "gone.wav", out);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->skipped_existing);
  EXPECT_EQ(again->seconds, 0);
  EXPECT_TRUE(logs.contains("meeting_aec prepass_skip file=m.t0.aec.wav reason=exists"));
}

TEST(AecPrepass, SilentTracksCountNoWindows) {
  testkit::TempDir dir;
  write(dir / "mic.wav", 16000, std::vector<float>(40000, 0.0f));
  write(dir / "sys.wav", 16000, std::vector<float>(40000, 0.0f));
  auto r = aec_prepass(dir / "mic.wav", dir / "sys.wav", dir / "mic.aec.wav");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->call_windows, 0u);
  EXPECT_EQ(r->local_windows, 0u);
  for (double v : {r->call_atten_p50_db, r->call_atten_p25_db, r->call_atten_p90_db, r->local_loss_p50_db,
                   r->local_loss_p90_db})
    EXPECT_EQ(v, 0);
  auto j = meetings::meeting_aec::to_json(*r);
  EXPECT_EQ(j.size(), 10u);
  EXPECT_EQ(j.begin().key(), "call_atten_p25_db");
  EXPECT_EQ(j["seconds"], 2.5);
}

TEST(AecPrepass, CancelsTheFarSideFromTheMicrophone) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    testkit::TempDir dir;
    auto call = echo_call(rate);
    write(dir / "c.t0.wav", rate, call.mic);
    write(dir / "c.t1.wav", rate, call.sys);
    auto r = aec_prepass(dir / "c.t0.wav", dir / "c.t1.wav", dir / "c.t0.aec.wav");
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(r->call_windows, 6u) << rate;
    EXPECT_GT(r->call_atten_p50_db, 6.0) << rate;
    EXPECT_NEAR(r->seconds, static_cast<double>(call.mic.size()) / rate, 1e-9);
  }
}

TEST(AecCoupling, FindsTheEchoLagAndChoosesTheSource) {
  testkit::TempDir dir;
  auto call = echo_call(16000);
  write(dir / "e.t0.wav", 16000, call.mic);
  write(dir / "e.t1.wav", 16000, call.sys);
  auto lag = meetings::meeting_aec::aec_coupling(dir / "e.t0.wav", dir / "e.t1.wav");
  ASSERT_TRUE(lag);
  EXPECT_NEAR(*lag, 40.0, 1.0);
  // No lag at all: the peak sits at index 0, read on both sides of the transform.
  write(dir / "same.wav", 16000, call.sys);
  auto none = meetings::meeting_aec::aec_coupling(dir / "same.wav", dir / "e.t1.wav");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0.0);

  {
    base::logging::ScopedCapture logs;
    auto source = meetings::meeting_aec::mic_source_for("m1", true, dir / "e.t0.wav", dir / "e.t1.wav");
    EXPECT_EQ(source, dir / "e.t0.aec.wav");
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(logs.contains("meeting_aec source meeting=m1 track=0 file=e.t0.aec.wav reason=aec lag_ms=40.0"));
  }
  base::logging::ScopedCapture logs;
  auto again = meetings::meeting_aec::mic_source_for("m1", true, dir / "e.t0.wav", dir / "e.t1.wav");
  EXPECT_EQ(again, dir / "e.t0.aec.wav");
  EXPECT_TRUE(logs.contains("meeting_aec source meeting=m1 track=0 file=e.t0.aec.wav reason=existing"));
  EXPECT_FALSE(logs.contains("meeting_aec coupling "));
}

TEST(AecCoupling, UncoupledOrUnsuitableTracksKeepTheMicrophone) {
  testkit::TempDir dir;
  auto call = uncorrelated_call(16000);
  write(dir / "u.t0.wav", 16000, call.mic);
  write(dir / "u.t1.wav", 16000, call.sys);
  {
    base::logging::ScopedCapture logs;
    EXPECT_EQ(meetings::meeting_aec::mic_source_for("m2", true, dir / "u.t0.wav", dir / "u.t1.wav"), dir / "u.t0.wav");
    EXPECT_TRUE(logs.contains("meeting_aec source meeting=m2 track=0 file=u.t0.wav reason=no_coupling"));
    EXPECT_TRUE(logs.contains("lag_ms=none"));
  }
  // Under three seconds of far side is never coupled, however clear the echo.
  auto echo = echo_call(16000);
  std::vector<float> short_sys(echo.sys.begin(), echo.sys.begin() + 2 * 16000);
  std::vector<float> short_mic(echo.mic.begin(), echo.mic.begin() + 2 * 16000);
  write(dir / "s.t0.wav", 16000, short_mic);
  write(dir / "s.t1.wav", 16000, short_sys);
  EXPECT_FALSE(meetings::meeting_aec::aec_coupling(dir / "s.t0.wav", dir / "s.t1.wav"));

  write(dir / "r.t0.wav", 44100, std::vector<float>(44100, 0.1f));
  write(dir / "r.t1.wav", 48000, std::vector<float>(48000, 0.1f));
  {
    base::logging::ScopedCapture logs;
    EXPECT_FALSE(meetings::meeting_aec::aec_coupling(dir / "r.t0.wav", dir / "r.t1.wav"));
    EXPECT_TRUE(logs.contains("meeting_aec coupling_failed reason=rate_mismatch mic_hz=44100 sys_hz=48000"));
  }
  auto before = meetings::test::names_in(dir.path());
  // In person, or without a system track: the microphone, and no file is opened.
  EXPECT_EQ(meetings::meeting_aec::mic_source_for("m3", false, dir / "absent.wav", dir / "absent1.wav"),
            dir / "absent.wav");
  EXPECT_EQ(meetings::meeting_aec::mic_source_for("m3", true, dir / "absent.wav", std::nullopt), dir / "absent.wav");
  EXPECT_EQ(meetings::test::names_in(dir.path()), before);
  // A prepass that fails leaves the microphone track in use.
  base::logging::ScopedCapture logs;
  EXPECT_EQ(meetings::meeting_aec::mic_source_for("m4", true, dir / "absent.wav", dir / "u.t1.wav"),
            dir / "absent.wav");
  EXPECT_TRUE(logs.contains("meeting_aec coupling_failed reason=\"open absent.wav: "));
}

TEST(AecFiles, PercentilesRoundTheIndexHalfAwayFromZero) {
  std::vector<double> v = {5, 1, 4, 2, 3};
  EXPECT_EQ(meetings::meeting_aec::percentile(v, 0.5), 3);
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(meetings::meeting_aec::percentile(v, 0.9), 5);   // index 3.6 -> 4
  EXPECT_EQ(meetings::meeting_aec::percentile(v, 0.25), 2);  // index 1
  std::vector<double> two = {10, 20};
  EXPECT_EQ(meetings::meeting_aec::percentile(two, 0.5), 20);  // index 0.5 rounds away from zero
  std::vector<double> none;
  EXPECT_EQ(meetings::meeting_aec::percentile(none, 0.5), 0);
}

}  // namespace
