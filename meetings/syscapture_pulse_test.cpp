// The tap and the process listing against a real PulseAudio server of the test's own,
// with a null sink as the default output. Skipped where the server is not installed.
#include <pulse/simple.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "meetings/call_signals.h"
#include "meetings/process_activity.h"
#include "meetings/syscapture.h"
#include "meetings/tap_pump.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

// Plays `seconds` of a 440 Hz tone to the default output, paced by the server.
void play_tone(double seconds) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "Tone player", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr,
                               &err);
  ASSERT_TRUE(s) << err;
  std::vector<float> frames(static_cast<std::size_t>(seconds * 48000) * 2);
  for (std::size_t i = 0; i < frames.size() / 2; ++i)
    frames[2 * i] = frames[2 * i + 1] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 48000.0));
  EXPECT_EQ(pa_simple_write(s, frames.data(), frames.size() * sizeof(float), &err), 0);
  pa_simple_drain(s, &err);
  pa_simple_free(s);
}

TEST(PulseTap, HearsWhatTheDefaultOutputPlaysAndSeesWhoPlaysIt) {
  testkit::PulseServer server;
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(server.up()) << server.log();

  auto tap = meetings::syscapture::imp::start_system_tap();
  ASSERT_TRUE(tap) << tap.error().message();
  EXPECT_EQ(tap->format(), (meetings::syscapture::TapFormat{48000, 2}));
  EXPECT_EQ(tap->open().tap_uid, "murmel_test.monitor");

  std::thread player([] { play_tone(1.5); });
  const auto own = static_cast<std::int32_t>(::getpid());
  bool seen_playing = testkit::eventually(
      [&] {
        auto records = meetings::syscapture::imp::process_audio_activity();
        if (!records) return false;
        for (const auto& r : *records)
          if (r.pid == own && r.running_output == true && r.running_input == true && r.bundle_id) return true;
        return false;
      },
      10);
  EXPECT_TRUE(seen_playing);
  auto activity = meetings::ServerOutputActivity([] { return true; }).sample();
  ASSERT_TRUE(activity);

  bool heard = false;
  std::vector<float> samples;
  std::vector<audio::record::CaptureStamp> stamps;
  testkit::eventually(
      [&] {
        samples.clear();
        stamps.clear();
        tap->ring()->stamps.pop_all(stamps);
        tap->ring()->samples.pop_all(samples);
        heard = heard || std::any_of(samples.begin(), samples.end(), [](float x) { return std::abs(x) > 0.1f; });
        return heard;
      },
      10);
  player.join();
  EXPECT_TRUE(heard);
  EXPECT_EQ(tap->teardown(), (std::vector<std::uint8_t>{0, 1, 2, 3}));

  auto probe = meetings::syscapture::imp::prewarm_system_audio_permission();
  EXPECT_TRUE(probe.opened) << (probe.error ? probe.error->message() : "");
  EXPECT_FALSE(probe.heard);  // nothing plays now
}

TEST(PulseTap, WithoutAServerTheOpenFailsAtItsFirstStage) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("PULSE_SERVER", ("unix:" + (dir.path() / "nobody").string()).c_str());
  auto tap = meetings::syscapture::imp::start_system_tap();
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().stage, meetings::syscapture::OpenStage::CreateTap);
  EXPECT_EQ(tap.error().message(), "AudioHardwareCreateProcessTap failed with OSStatus 6 (0x00000006)");
  auto probe = meetings::syscapture::imp::prewarm_system_audio_permission();
  EXPECT_FALSE(probe.opened);
  ASSERT_TRUE(probe.error);
  EXPECT_FALSE(meetings::syscapture::imp::process_output_activity());
  EXPECT_FALSE(meetings::ServerOutputActivity([] { return true; }).sample());
}

// Call detection's view of the same server: its watch fires when a program starts
// recording, and the recording program shows up by its client name with input running.
TEST(PulseCallSignals, ARecordStreamWakesTheWatchAndIsListed) {
  testkit::PulseServer server;
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(server.up()) << server.log();

  auto source = meetings::call_signals::desktop_source();
  std::atomic<int> changes{0};
  ASSERT_TRUE(source->watch([&] { ++changes; }));
  auto before = source->audio_clients();
  ASSERT_TRUE(before);

  std::atomic<bool> stop{false};
  std::thread recorder([&] {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "Call recorder", PA_STREAM_RECORD, nullptr, "call", &spec, nullptr, nullptr,
                                 &err);
    ASSERT_TRUE(s) << err;
    std::vector<std::int16_t> buf(1600);
    while (!stop) pa_simple_read(s, buf.data(), buf.size() * sizeof(std::int16_t), &err);
    pa_simple_free(s);
  });
  EXPECT_TRUE(testkit::eventually([&] { return changes.load() > 0; }, 10));
  const auto own = static_cast<std::int32_t>(::getpid());
  EXPECT_TRUE(testkit::eventually(
      [&] {
        auto procs = source->audio_processes();
        return procs && std::any_of(procs->begin(), procs->end(), [&](const platform::CallAudioProcess& p) {
                 return p.pid == own && p.bundle_id == "Call recorder" && p.running_input == true;
               });
      },
      10));
  auto after = source->audio_clients();
  ASSERT_TRUE(after);
  EXPECT_FALSE(meetings::call_signals::process_listener_diff(*before, *after).added.empty());
  stop = true;
  recorder.join();
}

}  // namespace
