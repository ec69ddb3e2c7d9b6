#include "meetings/meeting_session.h"

#include <gtest/gtest.h>

#include "audio/capture_worker.h"
#include "audio/rt_capture.h"
#include "base/logging.h"
#include "meetings/meeting_testutil.h"
#include "platform/fake_thermal_zone.h"
#include "tests/testkit/testkit.h"

namespace meetings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kNeeded3h = 2'855'272'448;  // 2 GiB + 10,800 s x 65,536

TEST(Preflight, DiskBatteryAndHeat) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> cap;
    std::uint64_t free;
    BatteryReading battery;
    ThermalLevel thermal;
    std::optional<std::string> refusal;
    std::vector<std::string> warnings;
  };
  const BatteryReading ac{true, true, 100};
  const std::string low19 = "Battery is at 19% — this recording may not survive to the end.";
  const Case cases[] = {
      {"just enough disk for 3 h", std::nullopt, kNeeded3h, ac, ThermalLevel::Nominal, std::nullopt, {}},
      {"one byte short",
       std::nullopt,
       kNeeded3h - 1,
       ac,
       ThermalLevel::Nominal,
       "Not enough disk space to record: 2.66 GB free (2855272447 bytes), 2.66 GB needed (2855272448 bytes) for a "
       "3h 00m recording. Free up 0 MB and try again.",
       {}},
      {"a short cap needs less",
       std::chrono::nanoseconds(3900s),
       (1ull << 31) + 3900ull * 65536,
       ac,
       ThermalLevel::Nominal,
       std::nullopt,
       {}},
      {"small disk in MB",
       std::chrono::nanoseconds(3900s),
       512ull << 20,
       ac,
       ThermalLevel::Nominal,
       "Not enough disk space to record: 512 MB free (536870912 bytes), 2.24 GB needed (2403074048 bytes) for a 1h 05m "
       "recording. Free up 1.74 GB and try again.",
       {}},
      {"19% on battery for 3 h",
       std::nullopt,
       kNeeded3h,
       {false, true, 19},
       ThermalLevel::Nominal,
       "Battery is at 19% and this recording is budgeted for 3h 00m — plug in, or start a shorter recording.",
       {}},
      {"20% on battery", std::nullopt, kNeeded3h, {false, true, 20}, ThermalLevel::Nominal, std::nullopt, {}},
      {"19% on AC", std::nullopt, kNeeded3h, {true, true, 19}, ThermalLevel::Nominal, std::nullopt, {}},
      {"19% with the battery unknown", std::nullopt, kNeeded3h, {false, false, 19}, ThermalLevel::Nominal, std::nullopt, {}},
      {"19% for exactly 2 h", std::chrono::nanoseconds(7200s), kNeeded3h, {false, true, 19}, ThermalLevel::Nominal,
       std::nullopt, {low19}},
      {"19% for 2 h and a little",
       std::chrono::nanoseconds(7200s) + 1ns,
       kNeeded3h,
       {false, true, 19},
       ThermalLevel::Nominal,
       "Battery is at 19% and this recording is budgeted for 2h 00m — plug in, or start a shorter recording.",
       {}},
      {"serious heat warns", std::nullopt, kNeeded3h, ac, ThermalLevel::Serious, std::nullopt,
       {"The computer is running hot — recording will continue but may throttle."}},
      {"critical heat refuses first",
       std::nullopt,
       0,
       ac,
       ThermalLevel::Critical,
       "The computer is thermally throttled (Critical) — recording now would drop audio. Let it cool down and try again.",
       {}},
      {"a cap beyond any disk saturates", std::chrono::nanoseconds::max(), ~0ull, ac, ThermalLevel::Unknown,
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto plan = preflight(c.cap, c.free, c.battery, c.thermal);
    if (c.refusal) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().message(), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(plan) << c.name << ": " << plan.error().message();
      EXPECT_EQ(plan->warnings, c.warnings) << c.name;
    }
  }
  EXPECT_EQ(preflight(std::nullopt, kNeeded3h, ac, ThermalLevel::Nominal)->needed_bytes, kNeeded3h);
}

TEST(Preflight, SizesDurationsAndStopTexts) {
  EXPECT_EQ(format_size(512ull << 20), "512 MB");
  EXPECT_EQ(format_size(1ull << 30), "1.00 GB");
  EXPECT_EQ(format_size(3994319585ull), "3.72 GB");
  EXPECT_EQ(format_duration(3900s), "1h 05m");
  EXPECT_EQ(format_duration(10800s), "3h 00m");
  auto low = StopReason::of(StopReason::Kind::LowDisk);
  low.free_bytes = 512ull << 20;
  EXPECT_EQ(low.message(), "stopped: only 512 MB free (536870912 bytes) — below the 1.00 GB floor");
  EXPECT_EQ(StopReason::of(StopReason::Kind::Cap).message(), "stopped at the 3h 00m cap");
}

class FakeStream final : public CaptureStream {
 public:
  explicit FakeStream(std::optional<std::string> refusal = std::nullopt) : refusal_(std::move(refusal)) {}
  std::expected<void, std::string> hold() override {
    if (refusal_) return std::unexpected(*refusal_);
    ++holds;
    return {};
  }
  void release() override { ++releases; }
  std::atomic<int> holds{0}, releases{0};

 private:
  std::optional<std::string> refusal_;
};

// A scripted machine: everything fine unless a test says otherwise.
class ScriptedEnv final : public CaptureEnv {
 public:
  std::uint64_t free_bytes() override {
    if (on_tick) on_tick();
    return free.load();
  }
  std::function<void()> on_tick;
  BatteryReading battery() override { return {true, true, 100}; }
  ThermalLevel thermal() override { return thermal_level.load(); }
  bool device_failed() override { return failed.load(); }
  std::atomic<std::uint64_t> free{1ull << 40};
  std::atomic<ThermalLevel> thermal_level{ThermalLevel::Nominal};
  std::atomic<bool> failed{false};
};

struct Harness {
  testkit::TempDir dir;
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  std::shared_ptr<ScriptedEnv> env = std::make_shared<ScriptedEnv>();
  std::atomic<int> assertions{0};

  SessionConfig config(std::uint32_t rate = 48000, std::uint16_t channels = 2) {
    auto c = SessionConfig::make(dir / "meetings", rate, channels);
    c.tracks = 2;
    c.stream = stream;
    c.environment = env;
    c.idle_sleep = [this](std::string_view reason) -> std::optional<platform::power::PowerAssertion> {
      EXPECT_EQ(reason, "a meeting");
      ++assertions;
      return platform::power::PowerAssertion(std::shared_ptr<void>(nullptr, [this](void*) { --assertions; }));
    };
    return c;
  }
};

// The microphone and the system audio play WAV files with the stamps of devices that
// run exactly at their rates; the meeting ends complete with both tracks.
TEST(MeetingSession, RecordsTwoTracksFromDevicesAndFinishesComplete) {
  Harness h;
  test::write_tone_wav(h.dir / "mic.wav", 48000, 2, 2.5, 300, 0.5);
  test::write_tone_wav(h.dir / "system.wav", 44100, 1, 2.0, 500, 0.5);
  test::WavDevice mic(h.dir / "mic.wav", 480), system(h.dir / "system.wav", 441);
  auto started = MeetingSession::start(h.config(mic.rate(), mic.channels()));
  ASSERT_TRUE(started) << started.error().message();
  auto& session = *started;
  EXPECT_EQ(h.stream->holds, 1);
  EXPECT_EQ(h.assertions, 1);
  EXPECT_EQ(audio::meeting::take_context(), audio::meeting::TakeContext::DictationDuringMeeting);
  session->capture()->retune_track(1, system.rate(), system.channels());
  while (!mic.done() || !system.done()) {
    if (!mic.done())
      mic.play_block(
          [](auto block, auto stamps) { audio::record::fan_out_block(block, stamps, nullptr, std::nullopt); });
    if (!system.done()) system.play_block([](auto block, auto stamps) { fan_out_tap_block(block, stamps); });
  }
  auto done = session->finish();
  EXPECT_FALSE(session->finish());  // only the first call finishes
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, JournalState::complete);
  EXPECT_EQ(done->spliced_samples, 0u);
  ASSERT_EQ(done->tracks.size(), 2u);
  EXPECT_EQ(test::read_wav_i16(done->tracks[0]).samples.size(), 40000u);
  EXPECT_EQ(test::read_wav_i16(done->tracks[1]).samples.size(), 32000u);
  EXPECT_DOUBLE_EQ(done->seconds, 2.5);
  EXPECT_EQ(h.stream->releases, 1);
  EXPECT_EQ(h.assertions, 0);
  EXPECT_EQ(audio::meeting::active_slot::ACTIVE.state(), audio::meeting::SlotState::Idle);
  EXPECT_EQ(audio::meeting::take_context(), audio::meeting::TakeContext::Dictation);
}

TEST(MeetingSession, RefusalsLeaveTheSlotAsTheyFoundIt) {
  Harness h;
  auto first = MeetingSession::start(h.config());
  ASSERT_TRUE(first);
  auto second = MeetingSession::start(h.config());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "A meeting is already recording. Stop it before starting another.");
  EXPECT_EQ(audio::meeting::active_slot::ACTIVE.get(), (*first)->capture());  // the running meeting is untouched
  EXPECT_EQ(h.stream->holds, 1);
  first->reset();  // dropped unfinished: finished anyway
  EXPECT_EQ(h.stream->releases, 1);
  EXPECT_EQ(audio::meeting::active_slot::ACTIVE.state(), audio::meeting::SlotState::Idle);

  base::logging::ScopedCapture logs;
  auto c = h.config();
  c.stream = std::make_shared<FakeStream>("the device is gone");
  auto mic = MeetingSession::start(c);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().message(), "The microphone could not be opened for this meeting: the device is gone");
  EXPECT_TRUE(logs.contains("meeting refused: the device is gone"));
  EXPECT_EQ(audio::meeting::active_slot::ACTIVE.state(), audio::meeting::SlotState::Idle);

  h.env->free = 1ull << 30;
  auto disk = MeetingSession::start(h.config());
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().kind, PreflightError::Kind::NotEnoughDisk);
  EXPECT_EQ(audio::meeting::active_slot::ACTIVE.state(), audio::meeting::SlotState::Idle);
  EXPECT_EQ(h.assertions, 0);
}

// Each read of this clock moves it one interval on, so every watchdog tick is 60 s of
// meeting time.
SteadyClock stepping_clock(std::chrono::seconds step) {
  auto calls = std::make_shared<std::atomic<std::int64_t>>(0);
  auto base = std::chrono::steady_clock::now();
  return [calls, base, step] { return base + step * calls->fetch_add(1); };
}

TEST(MeetingSession, TheWatchdogStopsASilentMicrophoneOnTheSecondTick) {
  Harness h;
  base::logging::ScopedCapture logs;
  auto c = h.config(16000, 1);
  c.watchdog_interval = 1ms;
  c.clock = stepping_clock(60s);
  auto session = MeetingSession::start(c);
  ASSERT_TRUE(session);
  // The system audio delivers; the microphone never does.
  auto block = std::vector<float>(16000, 0.25f);
  fan_out_tap_block(block, {});
  ASSERT_TRUE(testkit::eventually([&] { return (*session)->stop_requested(); }));
  auto reason = (*session)->stop_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, StopReason::Kind::DeviceSilent);
  EXPECT_EQ(reason->silent_seconds, 120u);
  EXPECT_TRUE(logs.contains("meeting stopped: the capture device delivered nothing for 120s"));
  auto done = (*session)->finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, JournalState::partial);
  EXPECT_EQ(done->track_indices, std::vector<std::size_t>{1});
}

TEST(MeetingSession, TheWatchdogStopsOnTheMachinesTrouble) {
  struct Case {
    const char* name;
    std::function<void(ScriptedEnv&)> trouble;
    StopReason::Kind want;
    std::string text;
  };
  const Case cases[] = {
      {"device failed", [](ScriptedEnv& e) { e.failed = true; }, StopReason::Kind::DeviceFailed,
       "stopped: the capture device failed"},
      {"disk nearly full", [](ScriptedEnv& e) { e.free = 512ull << 20; }, StopReason::Kind::LowDisk,
       "stopped: only 512 MB free (536870912 bytes) — below the 1.00 GB floor"},
      {"thermally critical", [](ScriptedEnv& e) { e.thermal_level = ThermalLevel::Critical; },
       StopReason::Kind::ThermalCritical, "stopped: the computer went thermally critical"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto config = h.config(16000, 1);
    config.watchdog_interval = 1ms;
    auto session = MeetingSession::start(config);
    ASSERT_TRUE(session) << c.name;
    c.trouble(*h.env);
    ASSERT_TRUE(testkit::eventually([&] { return (*session)->stop_requested(); })) << c.name;
    EXPECT_EQ((*session)->stop_reason()->kind, c.want) << c.name;
    EXPECT_EQ((*session)->stop_reason()->message(), c.text) << c.name;
  }
}

TEST(MeetingSession, TheCapIsWarnedAboutThenEndsTheRecording) {
  Harness h;
  base::logging::ScopedCapture logs;
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  auto base = std::chrono::steady_clock::now();
  auto c = h.config(16000, 1);
  c.watchdog_interval = 1ms;
  c.clock = [offset, base] { return base + std::chrono::seconds(offset->load()); };
  // On each tick, after the watchdog read the time, the microphone delivers (so it is
  // never silent) and the meeting moves 15 minutes on.
  auto mu = std::make_shared<std::mutex>();
  auto capture = std::make_shared<std::shared_ptr<MeetingCapture>>();
  h.env->on_tick = [mu, capture, offset] {
    std::lock_guard lk(*mu);
    if (!*capture) return;
    std::vector<float> block(160, 0.1f);
    (*capture)->accept_track(0, block, {});
    *offset += 900;
  };
  auto session = MeetingSession::start(c);
  ASSERT_TRUE(session);
  {
    std::lock_guard lk(*mu);
    *capture = (*session)->capture();
  }
  ASSERT_TRUE(testkit::eventually([&] { return (*session)->stop_requested(); }));
  EXPECT_EQ((*session)->stop_reason()->kind, StopReason::Kind::Cap);
  EXPECT_EQ(logs.count("meeting approaching the 3h 00m cap"), 1);
  EXPECT_TRUE(logs.contains("meeting stopped at the 3h 00m cap"));
  EXPECT_EQ((*session)->finish()->state, JournalState::partial);
}

TEST(SleepUnlessStopped, SeesTheFlagWithinASlice) {
  std::atomic<bool> stop{false};
  EXPECT_TRUE(sleep_unless_stopped(5ms, stop));
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    stop = true;
  });
  EXPECT_FALSE(sleep_unless_stopped(std::chrono::hours(1), stop));
  setter.join();
}

}  // namespace
}  // namespace meetings

namespace meetings {
namespace {

TEST(SystemEnv, ReadsThisMachine) {
  testkit::TempDir dir;
  fs::create_directories(dir / "power" / "BAT0");
  testkit::write_text(dir / "power" / "BAT0" / "type", "Battery\n");
  testkit::write_text(dir / "power" / "BAT0" / "capacity", "42\n");
  testkit::write_text(dir / "power" / "BAT0" / "status", "Discharging\n");
  SystemEnv env(dir.path(), dir / "power", dir / "no-thermal");
  EXPECT_EQ(env.battery(), (BatteryReading{false, true, 42}));
  // Other processes write to the same disk between the two reads, so only the magnitude is
  // compared: both must name this disk's free space, not zero or another figure.
  const auto direct = *meeting::free_disk_bytes(dir.path());
  const auto seen = env.free_bytes();
  const std::uint64_t slack = std::uint64_t{256} << 20;
  EXPECT_LE(seen, direct + slack);
  EXPECT_GE(seen + slack, direct);
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(env.thermal(), ThermalLevel::Unknown);
  EXPECT_FALSE(env.device_failed());
  EXPECT_FALSE(env.tap_liveness());
  SystemEnv nowhere(dir / "missing", dir / "no-power");
  EXPECT_EQ(nowhere.free_bytes(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(nowhere.battery(), (BatteryReading{true, false, 0}));
}

// The machine's own thermal zones decide: at a critical trip point no meeting starts;
// while the kernel throttles it starts with a warning; and the watchdog ends it when
// the zone reaches its critical trip point during the recording.
// The machine's thermal zones as they are, beside a disk with room to spare: what the
// test's own disk holds is not what decides here.
struct RoomyDiskEnv final : SystemEnv {
  using SystemEnv::SystemEnv;
  std::uint64_t free_bytes() override { return std::uint64_t{1} << 40; }
};

TEST(SystemEnv, ThermalZonesDecideTheMeetingPreflight) {
  using platform::test_support::write_thermal_zone;
  Harness h;
  const auto thermal = h.dir / "thermal";
  const std::vector<platform::test_support::TripPoint> trips = {{"passive", 90000}, {"critical", 105000}};
  auto c = h.config(16000, 1);
  c.environment = std::make_shared<RoomyDiskEnv>(h.dir.path(), h.dir / "power", thermal);

  write_thermal_zone(thermal, "thermal_zone0", 105000, trips);
  auto refused = MeetingSession::start(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PreflightError::Kind::Thermal);
  EXPECT_EQ(refused.error().level, ThermalLevel::Critical);
  EXPECT_EQ(h.stream->holds, 0);
  EXPECT_EQ(audio::meeting::active_slot::ACTIVE.state(), audio::meeting::SlotState::Idle);

  base::logging::ScopedCapture logs;
  write_thermal_zone(thermal, "thermal_zone0", 93000, trips);
  c.watchdog_interval = 1ms;
  auto started = MeetingSession::start(c);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ((*started)->plan().warnings.size(), 1u);
  EXPECT_TRUE(logs.contains("meeting preflight:"));

  write_thermal_zone(thermal, "thermal_zone0", 110000, trips);
  ASSERT_TRUE(testkit::eventually([&] { return (*started)->stop_reason().has_value(); }, 30));
  EXPECT_EQ((*started)->stop_reason()->kind, StopReason::Kind::ThermalCritical);
  (*started)->finish();
}

}  // namespace
}  // namespace meetings
