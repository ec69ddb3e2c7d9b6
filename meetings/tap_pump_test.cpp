#include "meetings/tap_pump.h"

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "meetings/fake_tap_platform.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using meetings::MeetingTap;
using meetings::SystemAudioPermission;
using meetings::syscapture::OutputActivity;
using meetings::test::FakeTapPlatform;

struct Collected {
  std::mutex mu;
  std::vector<float> samples;
  std::size_t anchors = 0;
};

meetings::TapBlockSink collect_into(std::shared_ptr<Collected> c) {
  return [c](std::span<const float> s, std::span<const audio::record::CaptureStamp> a) {
    std::lock_guard lk(c->mu);
    c->samples.insert(c->samples.end(), s.begin(), s.end());
    c->anchors += a.size();
  };
}

class ScriptedActivity final : public meetings::OutputActivitySource {
 public:
  explicit ScriptedActivity(std::optional<std::vector<OutputActivity>> answer) : answer_(std::move(answer)) {}
  std::optional<std::vector<OutputActivity>> sample() override {
    ++calls;
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  std::optional<std::vector<OutputActivity>> answer_;
};

TEST(MeetingTap, PermissionFollowsWhatWasHeardAndWhoElsePlayed) {
  auto ring = meetings::syscapture::capture_for_format(48000, 1);
  auto tap = MeetingTap::create(ring, 48000, 1, nullptr, [](auto, auto) {});
  constexpr std::int32_t own = 500;
  std::vector<OutputActivity> ours = {{std::nullopt, own, true}, {own, 501, true}, {1, 900, false}};
  std::vector<OutputActivity> others = {{1, 900, true}};
  tap->observe_process_activity(ours, own, 30s);
  tap->observe_process_activity(std::nullopt, own, 30s);  // a sample that could not be taken
  EXPECT_EQ(tap->output_activity(), std::make_pair(std::chrono::nanoseconds(0), 1u));
  tap->observe_process_activity(others, own, 59'900ms);
  EXPECT_EQ(tap->permission(), SystemAudioPermission::Unknown);
  tap->observe_process_activity(others, own, 100ms);
  EXPECT_EQ(tap->permission(), SystemAudioPermission::LooksDenied);
  EXPECT_EQ(tap->output_activity(), std::make_pair(std::chrono::nanoseconds(60s), 3u));

  std::atomic<std::uint64_t> first{0};
  std::vector<float> block(480, 0.0f);
  block[7] = 0.01f;
  meetings::syscapture::tap_deliver(*ring, first, block.data(), block.size() * sizeof(float), 0);
  EXPECT_EQ(tap->pump(1s), 480u);
  EXPECT_EQ(tap->permission(), SystemAudioPermission::Granted);
  EXPECT_EQ(meetings::permission_name(tap->permission()), "Granted");
}

TEST(MeetingTap, PumpKeepsSilenceAndGapTimes) {
  auto ring = meetings::syscapture::capture_for_format(16000, 2);
  auto tap = MeetingTap::create(ring, 16000, 2, nullptr, [](auto, auto) {});
  std::atomic<std::uint64_t> first{0};
  EXPECT_EQ(tap->pump(1s), 0u);
  EXPECT_EQ(tap->pump(3s), 0u);
  auto l = tap->liveness();
  EXPECT_EQ(l.no_data_for, 3s);
  EXPECT_EQ(l.silent_for, 3s);
  std::vector<float> zeros(320, 0.0f);
  meetings::syscapture::tap_deliver(*ring, first, zeros.data(), zeros.size() * sizeof(float), 100);
  meetings::syscapture::tap_deliver(*ring, first, zeros.data(), zeros.size() * sizeof(float), 700);
  EXPECT_EQ(tap->pump(4s), 320u);  // frames, two channels
  l = tap->liveness();
  EXPECT_EQ(l.no_data_for, 0s);
  EXPECT_EQ(l.silent_for, 4s);
  EXPECT_EQ(l.last_host_ns, 600u);
  EXPECT_FALSE(l.ever_heard);
  EXPECT_EQ(l.output_activity, 2);
  std::vector<float> sound(320, 0.5f);
  meetings::syscapture::tap_deliver(*ring, first, sound.data(), sound.size() * sizeof(float), 900);
  tap->pump(5s);
  EXPECT_TRUE(tap->liveness().ever_heard);
  EXPECT_EQ(tap->liveness().silent_for, 0s);
  tap->pump(7s);
  EXPECT_EQ(tap->liveness().silent_for, 2s);
}

// A WAV file played through a fake server into the tap, pumped by the real thread into
// a collecting track, then stopped: every sample arrives once, in order, and the tap is
// torn down by the stopper.
TEST(TapPumpThread, CarriesAPlayedFileIntoTheTrackAndTearsDownAtFinish) {
  auto played = audio::record::read_wav_16k_mono(testkit::fixture("echo/far.wav"));
  ASSERT_TRUE(played) << played.error();
  auto platform = std::make_unique<FakeTapPlatform>();
  platform->format = {16000.0, 1};
  auto* fake = platform.get();
  auto system_tap = meetings::syscapture::start_tap_on(std::move(platform), 42u);
  ASSERT_TRUE(system_tap) << system_tap.error().message();
  auto owner = std::make_shared<meetings::syscapture::SystemTap>(std::move(*system_tap));

  auto collected = std::make_shared<Collected>();
  auto tap = MeetingTap::create(owner->ring(), 16000, 1, [owner] { owner->teardown(); }, collect_into(collected));
  auto activity = std::make_shared<ScriptedActivity>(std::vector<OutputActivity>{{1, 900, true}});
  // The pump's clock runs ten times faster than the wall, so activity is sampled.
  auto started = std::chrono::steady_clock::now();
  auto pump = meetings::TapPumpThread::spawn_with_source(tap, activity, 42, [started] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started) * 10;
  });
  ASSERT_TRUE(pump.running());
  const auto& samples = *played;
  std::uint64_t ns = 0;
  for (std::size_t at = 0; at < samples.size(); at += 160, ns += 10'000'000) {
    std::size_t n = std::min<std::size_t>(160, samples.size() - at);
    fake->deliver(samples.data() + at, n * sizeof(float), ns);
    if (at % 16000 == 0) std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(testkit::eventually([&] { return activity->calls.load() >= 1; }, 10));
  pump.finish();
  EXPECT_FALSE(fake->anything_open());
  {
    std::lock_guard lk(collected->mu);
    EXPECT_EQ(collected->samples, samples);
    EXPECT_EQ(collected->anchors, (samples.size() + 159) / 160);
  }
  EXPECT_EQ(tap->permission(), SystemAudioPermission::Granted);
  EXPECT_GE(tap->output_activity().second, 1u);
  EXPECT_EQ(pump.finish(), 0u);  // a second finish finds nothing left
}

TEST(TappedEnv, AnswersFromTheInnerEnvironmentAndTheTap) {
  auto ring = meetings::syscapture::capture_for_format(48000, 1);
  auto tap = MeetingTap::create(ring, 48000, 1, nullptr, [](auto, auto) {});
  tap->pump(5s);
  auto inner = std::make_shared<meetings::HermeticEnv>(platform::BatteryReading{true, false, 42});
  meetings::TappedEnv env(inner, tap);
  EXPECT_EQ(env.free_bytes(), inner->free_bytes());
  EXPECT_EQ(env.battery().percent, 42);
  EXPECT_EQ(env.thermal(), meetings::ThermalLevel::Nominal);
  ASSERT_TRUE(env.tap_liveness());
  EXPECT_EQ(env.tap_liveness()->silent_for, 5s);
}

TEST(SystemTapThread, HandsOverTheRingAndTearsDownWhenReleased) {
  FakeTapPlatform* fake = nullptr;
  auto thread = meetings::SystemTapThread::spawn([&fake] {
    auto p = std::make_unique<FakeTapPlatform>();
    fake = p.get();
    return meetings::syscapture::start_tap_on(std::move(p), 42u);
  });
  ASSERT_TRUE(thread);
  auto result = thread->wait_result(10s);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << (*result).error().message();
  EXPECT_EQ((*result)->format, (meetings::syscapture::TapFormat{48000, 1}));
  EXPECT_TRUE((*result)->ring);
  EXPECT_TRUE(fake->running);
  {
    auto tap = MeetingTap::create((*result)->ring, 48000, 1, [thread] { thread->release(); });
  }  // dropping the meeting's tap releases the thread
  EXPECT_EQ(thread->teardown_steps(), (std::vector<std::uint8_t>{0, 1, 2, 3}));

  auto failing = meetings::SystemTapThread::spawn([] {
    auto p = std::make_unique<FakeTapPlatform>();
    p->fail[meetings::syscapture::OpenStage::CreateTap] = 6;
    return meetings::syscapture::start_tap_on(std::move(p), 42u);
  });
  auto refused = failing->wait_result(10s);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ((*refused).error().message(), "AudioHardwareCreateProcessTap failed with OSStatus 6 (0x00000006)");

  auto throwing = meetings::SystemTapThread::spawn(
      []() -> std::expected<meetings::syscapture::SystemTap, meetings::syscapture::TapError> {
        throw std::runtime_error("boom");
      });
  auto ended = throwing->wait_result(10s);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ((*ended).error().kind, meetings::syscapture::TapError::Kind::Panicked);
}

}  // namespace

namespace {

TEST(TapPumpThread, AssigningOverARunningPumpStopsItFirst) {
  auto ring = meetings::syscapture::capture_for_format(48000, 1);
  auto tap = MeetingTap::create(ring, 48000, 1, nullptr, [](auto, auto) {});
  auto idle = std::make_shared<ScriptedActivity>(std::nullopt);
  auto pump = meetings::TapPumpThread::spawn_with_source(tap, idle, 1);
  ASSERT_TRUE(pump.running());
  pump = meetings::TapPumpThread::spawn_with_source(tap, idle, 1);
  EXPECT_TRUE(pump.running());
  EXPECT_EQ(pump.finish(), 0u);
  EXPECT_FALSE(pump.running());
}

}  // namespace
