// The microphone on a private PulseAudio server of the test's own: which source is the
// default device, its own format, a record stream that delivers what the source hears,
// and the stream's error when the source or the server goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/audio_input.h"
#include "platform/privacy_probes.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace {

using testkit::eventually;

// What a stream's callbacks saw.
struct Heard {
  std::mutex mu;
  std::vector<float> samples;
  std::vector<std::size_t> counts;
  std::vector<std::uint64_t> times;
  std::vector<std::string> errors;

  platform::audio_in::StreamCallbacks callbacks() {
    platform::audio_in::StreamCallbacks cb;
    cb.data = [this](const void* data, std::size_t count, std::uint64_t ns) {
      std::lock_guard lock(mu);
      const auto* f = static_cast<const float*>(data);
      samples.insert(samples.end(), f, f + count);
      counts.push_back(count);
      times.push_back(ns);
    };
    cb.error = [this](const std::string& message) {
      std::lock_guard lock(mu);
      errors.push_back(message);
    };
    return cb;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return samples.size();
  }
  std::size_t error_count() {
    std::lock_guard lock(mu);
    return errors.size();
  }
};

std::vector<float> tone(double seconds) {
  std::vector<float> v(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000.0));
  return v;
}

TEST(PulseInput, WithoutASoundServerThereIsNoDeviceAndTheProbeSaysSo) {
  testkit::TempDir dir;
  testkit::ScopedEnv nowhere("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str());
  auto input = platform::audio_in::make_pulse_input();
  EXPECT_FALSE(input->default_device().has_value());
  auto config = input->default_config({"mic", "mic"});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "no sound server answers");
  EXPECT_FALSE(platform::make_desktop_privacy_probes()->input_device_present());
}

TEST(PulseInput, TheDefaultSourceIsTheDeviceInItsOwnFormatButAMonitorIsNone) {
  testkit::PulseServer server;
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(server.up()) << server.log();
  auto input = platform::audio_in::make_pulse_input();
  auto probes = platform::make_desktop_privacy_probes();

  // Only the null sink: the default source is its monitor, which hears the speakers.
  EXPECT_FALSE(input->default_device().has_value());
  EXPECT_FALSE(probes->input_device_present());

  testkit::PipeSource mic(server, "desk_mic", 44100, 2);
  ASSERT_TRUE(mic.up()) << server.log();
  ASSERT_TRUE(server.set_default_source("desk_mic"));
  auto device = input->default_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, "desk_mic");
  EXPECT_EQ(device->name, "desk_mic");
  auto config = input->default_config(*device);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->sample_rate, 44100u);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->format, platform::audio_in::SampleFormat::F32);
  EXPECT_TRUE(probes->input_device_present());

  // The default read afresh: another source made the default is seen at once.
  testkit::PipeSource headset(server, "headset", 48000, 1);
  ASSERT_TRUE(headset.up());
  ASSERT_TRUE(server.set_default_source("headset"));
  device = input->default_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "headset");
  EXPECT_EQ(input->default_config(*device)->sample_rate, 48000u);

  auto gone = input->default_config({"unplugged", "unplugged"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the sound server has no source unplugged");
}

TEST(PulseInput, AStreamDeliversWhatTheSourceHearsAndFailsWhenTheSourceGoesAway) {
  testkit::PulseServer server;
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(server.up()) << server.log();
  testkit::PipeSource mic(server, "desk_mic", 16000, 2);
  ASSERT_TRUE(mic.up()) << server.log();
  ASSERT_TRUE(server.set_default_source("desk_mic"));
  auto input = platform::audio_in::make_pulse_input();
  auto device = input->default_device();
  ASSERT_TRUE(device);
  auto config = input->default_config(*device);
  ASSERT_TRUE(config) << config.error();

  Heard heard;
  auto stream = input->build(*device, *config, heard.callbacks());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  mic.play(tone(0.5));
  // Half a second of tone on both channels (16,000 samples, well over half of them above
  // 0.3), in small blocks of whole frames, with capture times that never run backwards.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(heard.mu);
    return std::count_if(heard.samples.begin(), heard.samples.end(), [](float x) { return std::fabs(x) > 0.3f; }) >
           8000;
  }));
  {
    std::lock_guard lock(heard.mu);
    for (std::size_t c : heard.counts) {
      EXPECT_EQ(c % 2, 0u);
      EXPECT_LE(c, 2u * 1600);  // at most 100 ms per delivery
    }
    EXPECT_TRUE(std::is_sorted(heard.times.begin(), heard.times.end()));
    const float peak = *std::max_element(heard.samples.begin(), heard.samples.end());
    EXPECT_NEAR(peak, 0.5f, 0.01f);
  }
  EXPECT_EQ(heard.error_count(), 0u);

  // The source unplugged: the stream reports it once and delivers nothing more.
  ASSERT_TRUE(mic.remove());
  ASSERT_TRUE(eventually([&] { return heard.error_count() > 0; }));
  {
    std::lock_guard lock(heard.mu);
    ASSERT_EQ(heard.errors.size(), 1u);
    EXPECT_TRUE(heard.errors[0].starts_with("the sound server ended the input stream (")) << heard.errors[0];
  }
  stream->reset();  // dropped after its failure without trouble
}

TEST(PulseInput, AStreamFailsWhenTheServerEndsAndTheInputFindsNoDeviceAfterwards) {
  auto server = std::make_unique<testkit::PulseServer>();
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(server->up()) << server->log();
  ASSERT_EQ(server->pactl({"load-module", "module-sine-source", "source_name=tone"}).exit_code, 0);
  ASSERT_TRUE(server->set_default_source("tone"));
  auto input = platform::audio_in::make_pulse_input();
  auto device = input->default_device();
  ASSERT_TRUE(device);
  Heard heard;
  auto stream = input->build(*device, *input->default_config(*device), heard.callbacks());
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(eventually([&] { return heard.size() > 1600; }));

  // The server's address stays set: the next question must not find some other server.
  const std::string address = server->address();
  server.reset();
  testkit::ScopedEnv keep("PULSE_SERVER", address.c_str());
  ASSERT_TRUE(eventually([&] { return heard.error_count() > 0; }));
  EXPECT_FALSE(input->default_device().has_value());
  stream->reset();
}

}  // namespace
