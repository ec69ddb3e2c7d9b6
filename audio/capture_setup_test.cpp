#include "audio/capture_setup.h"

#include <gtest/gtest.h>

#include "audio/audio_testutil.h"
#include "audio/capture_worker.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "platform/fake_audio_input.h"
#include "tests/testkit/testkit.h"

namespace audio::record {
namespace {

TEST(CaptureSetup, SmokeRunCapturesTheFakeMicrophonesWav) {
  testkit::TempDir dir;
  auto wav = dir / "hello.wav";
  auto tone = testing_helpers::sine(16000, 1, 8000, 440, 0.5);
  ASSERT_TRUE(write_wav_i16(wav, 16000, tone));

  auto input = startup_audio_input(true, wav.string());
  ASSERT_TRUE(input) << input.error();
  ASSERT_TRUE(std::dynamic_pointer_cast<platform::audio_in::FakeAudioInput>(*input));
  ASSERT_EQ((*input)->default_device()->name, kFakeMicName);

  CaptureService service(CaptureEnv{*input});
  ASSERT_TRUE(service.arm(std::nullopt, std::nullopt));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  auto r = service.stop();
  ASSERT_TRUE(r) << r.error();
  // The file plays from its start, then silence follows.
  ASSERT_GT(r->samples.size(), 8000u);
  float peak_first = 0, peak_after = 0;
  for (std::size_t i = 0; i < 8000; ++i) peak_first = std::max(peak_first, std::fabs(r->samples[i]));
  for (std::size_t i = 8400; i < r->samples.size(); ++i) peak_after = std::max(peak_after, std::fabs(r->samples[i]));
  EXPECT_GT(peak_first, 0.4f);
  EXPECT_LT(peak_after, 0.01f);
}

TEST(CaptureSetup, OutsideASmokeRunTheFakeMicrophoneIsIgnoredWithAWarning) {
  base::logging::ScopedCapture logs;
  auto input = startup_audio_input(false, "/tmp/anything.wav");
  ASSERT_TRUE(input);
  EXPECT_FALSE(std::dynamic_pointer_cast<platform::audio_in::FakeAudioInput>(*input));
  EXPECT_TRUE(logs.contains("MURMEL_FAKE_MIC is set but this is not a --smoke run — ignored"));

  auto missing = startup_audio_input(true, "/nonexistent/murmel.wav");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace audio::record
