#include "meetings/capture_engine.h"

#include <gtest/gtest.h>

#include <atomic>

#include "audio/rt_capture.h"
#include "meetings/meeting_capture.h"
#include "meetings/meeting_testutil.h"
#include "permissions/report.h"
#include "storage/meeting_setup.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace meetings::meeting_control {
namespace {

using storage::meetings::MeetingKind;
using storage::meetings::SetupVerdict;
using Mode = SystemAudioPlan::Mode;

TEST(CaptureEnginePlan, KindGateAndStoredVerdictDecide) {
  struct Case {
    MeetingKind kind;
    bool gate;
    std::optional<SetupVerdict> stored;  // none: the set-up never ran
    Mode mode;
    std::string_view note;
  };
  const Case cases[] = {
      {MeetingKind::in_person, true, SetupVerdict::looks_denied, Mode::in_person, ""},
      {MeetingKind::in_person, false, std::nullopt, Mode::in_person, ""},
      {MeetingKind::virtual_, false, SetupVerdict::granted, Mode::microphone_only, kNoteOsTooOld},
      {MeetingKind::unknown, true, std::nullopt, Mode::microphone_only, kNoteRunSetup},
      {MeetingKind::virtual_, true, SetupVerdict::unavailable, Mode::microphone_only, kNoteRunSetup},
      {MeetingKind::virtual_, true, SetupVerdict::ran, Mode::capture, ""},
      {MeetingKind::virtual_, true, SetupVerdict::granted, Mode::capture, ""},
      {MeetingKind::virtual_, true, SetupVerdict::failed, Mode::capture, ""},
      {MeetingKind::virtual_, true, SetupVerdict::looks_denied, Mode::capture_with_warning, kNoteLastTwoDenied},
  };
  for (const auto& c : cases) {
    storage::meetings::SystemAudioSetup setup;
    if (c.stored) setup = {true, "2026-01-01T00:00:00Z", *c.stored, false};
    const auto plan = plan_system_audio(c.kind, c.gate, setup);
    EXPECT_EQ(plan.mode, c.mode) << static_cast<int>(c.kind) << " " << c.gate;
    EXPECT_EQ(plan.note, c.note);
  }
}

TEST(CaptureEnginePlan, FixedTextsOfVerdictsAndSplices) {
  EXPECT_EQ(spliced_message(48000), "00:00:03 of audio never reached disk and was spliced as silence");
  EXPECT_EQ(verdict_message("ghost_tap_unrecovered"),
            "System audio stopped coming through and could not be restarted. Your microphone track is still recording.");
  EXPECT_EQ(verdict_message("something else"), std::nullopt);
}

TEST(CaptureEnginePlan, SetUpRunVerdicts) {
  int pokes = 0;
  const auto poke = [&] { ++pokes; };
  permissions::AUDIO_CAPTURE_OBSERVED = 0;
  EXPECT_EQ(prewarm_system_audio(false, [] { return PrewarmProbe{true, true, {}}; }, poke), SetupVerdict::unavailable);
  EXPECT_EQ(prewarm_system_audio(true, [] { return PrewarmProbe{true, false, {}}; }, poke), SetupVerdict::ran);
  EXPECT_EQ(prewarm_system_audio(true, [] { return PrewarmProbe{false, false, "no monitor"}; }, poke),
            SetupVerdict::failed);
  EXPECT_EQ(pokes, 0);
  EXPECT_EQ(prewarm_system_audio(true, [] { return PrewarmProbe{true, true, {}}; }, poke), SetupVerdict::granted);
  EXPECT_EQ(pokes, 1);
  EXPECT_EQ(permissions::AUDIO_CAPTURE_OBSERVED.load(), 1);
  permissions::AUDIO_CAPTURE_OBSERVED = 0;
}

class CountingStream final : public meetings::CaptureStream {
 public:
  std::expected<void, std::string> hold() override {
    ++holds;
    return {};
  }
  void release() override { ++releases; }
  std::atomic<int> holds{0}, releases{0};
};

// A tap that plays a second of tone into track 1 when its pump finishes and reports
// the permission the test scripts.
class FakeTap final : public SystemAudioTap {
 public:
  TapPermission verdict = TapPermission::Unknown;
  std::uint64_t output_seconds = 0;
  std::uint32_t samples_taken = 0;
  bool pumping = false, finished = false;
  std::uint32_t sample_rate() const override { return 16000; }
  std::uint16_t channels() const override { return 1; }
  void attach(meetings::SessionConfig& config) override { attached_tracks = config.tracks; }
  void start_pump() override { pumping = true; }
  void finish_pump() override {
    if (finished) return;
    finished = true;
    std::vector<float> tone(16000, 0.25f);
    meetings::fan_out_tap_block(tone, {});
  }
  TapPermission permission() const override { return verdict; }
  std::uint64_t other_output_seconds() const override { return output_seconds; }
  std::uint32_t activity_samples() const override { return samples_taken; }
  std::string rebuild_json(const meetings::TapRebuildLog&) const override { return "{}"; }
  std::size_t attached_tracks = 0;
};

struct Rig {
  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> database = storage::db::testing::open_ok(dir / "murmel.db");
  std::shared_ptr<CountingStream> stream = std::make_shared<CountingStream>();
  int mic_holds = 0, mic_releases = 0;
  std::optional<std::string> hold_refusal;
  bool gate = true;
  std::shared_ptr<FakeTap> tap = std::make_shared<FakeTap>();
  std::optional<std::string> tap_refusal;
  int taps_opened = 0;
  std::uint64_t free_bytes = 1ull << 40;

  SessionEngine engine() {
    SessionEngineDeps d;
    d.db = database;
    d.hold_microphone = [this]() -> std::expected<std::pair<std::uint32_t, std::uint16_t>, std::string> {
      if (hold_refusal) return std::unexpected(*hold_refusal);
      ++mic_holds;
      return std::pair<std::uint32_t, std::uint16_t>(16000, 1);
    };
    d.release_microphone = [this] { ++mic_releases; };
    d.stream = stream;
    d.environment = [this](const std::filesystem::path&) {
      return std::make_shared<meetings::HermeticEnv>(meetings::BatteryReading{true, true, 100});
    };
    d.system_audio_gate = [this] { return gate; };
    d.open_tap = [this]() -> std::expected<std::shared_ptr<SystemAudioTap>, std::string> {
      ++taps_opened;
      if (tap_refusal) return std::unexpected(*tap_refusal);
      return tap;
    };
    d.configure = [this](meetings::SessionConfig& c) {
      c.idle_sleep = [](std::string_view) { return std::optional<platform::power::PowerAssertion>(); };
      if (free_bytes != (1ull << 40)) c.environment = std::make_shared<LowDisk>(free_bytes);
    };
    d.named = [](std::string_view t) { return std::string(t); };
    return SessionEngine(std::move(d));
  }
  void store(SetupVerdict v) { ASSERT_TRUE(storage::db::record_system_audio_setup(*database, v)); }

  class LowDisk final : public meetings::HermeticEnv {
   public:
    explicit LowDisk(std::uint64_t free) : free_(free) {}
    std::uint64_t free_bytes() override { return free_; }

   private:
    std::uint64_t free_;
  };

  // A meeting of one second of microphone tone.
  std::unique_ptr<ActiveCapture> start(MeetingKind kind = MeetingKind::virtual_) {
    auto e = engine();
    auto c = e.start(dir / "meetings", kind);
    EXPECT_TRUE(c.has_value()) << c.error();
    if (!c) return nullptr;
    test::write_tone_wav(dir / "mic.wav", 16000, 1, 1.0, 300, 0.5);
    test::WavDevice mic(dir / "mic.wav", 160);
    while (!mic.done())
      mic.play_block(
          [](auto block, auto stamps) { audio::record::fan_out_block(block, stamps, nullptr, std::nullopt); });
    return std::move(*c);
  }
};

TEST(SessionEngine, MicrophoneOnlyMeetingsRecordTheirTrackWithTheStartNote) {
  struct Case {
    const char* what;
    MeetingKind kind;
    std::optional<SetupVerdict> stored;
    bool gate;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"in person: no tap, no note", MeetingKind::in_person, SetupVerdict::looks_denied, true, std::nullopt},
      {"set-up never run", MeetingKind::virtual_, std::nullopt, true, std::string(kNoteRunSetup)},
      {"system audio not possible here", MeetingKind::unknown, SetupVerdict::granted, false,
       std::string(kNoteOsTooOld)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.gate = c.gate;
    if (c.stored) rig.store(*c.stored);
    auto capture = rig.start(c.kind);
    ASSERT_TRUE(capture);
    EXPECT_EQ(rig.taps_opened, 0);
    EXPECT_EQ((*capture->system_audio_probe())(), c.message);
    auto out = capture->stop();
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->message, c.message);
    ASSERT_TRUE(out->mic_wav.has_value());
    EXPECT_TRUE(std::filesystem::exists(*out->mic_wav));
    EXPECT_FALSE(out->sys_wav.has_value());
    EXPECT_DOUBLE_EQ(out->seconds, 1.0);
    EXPECT_FALSE(out->ended_early);
    EXPECT_EQ(rig.stream->releases, 1);
    EXPECT_EQ(capture->stop().error(), kAlreadyStopped);
  }
}

TEST(SessionEngine, TheDenialStreakEscalatesOnTheSecondSilentMeeting) {
  Rig rig;
  rig.store(SetupVerdict::looks_denied);
  ASSERT_TRUE(storage::db::set_system_audio_denial_streak(*rig.database, 0));
  rig.tap->verdict = TapPermission::LooksDenied;
  rig.tap->output_seconds = 75;

  auto first = rig.start();
  ASSERT_TRUE(first);
  EXPECT_EQ(rig.tap->attached_tracks, 2u);
  EXPECT_TRUE(rig.tap->pumping);
  EXPECT_EQ((*first->system_audio_probe())(), std::string(kNoteLastTwoDenied));
  auto out = first->stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->message, std::string(kUnconfirmedWhilePlaying));
  EXPECT_EQ(storage::db::system_audio_denial_streak(*rig.database), 1u);
  EXPECT_TRUE(out->sys_wav.has_value());
  EXPECT_FALSE(out->tap_rebuilds.has_value());  // nothing was rebuilt

  // Storing nothing left the verdict as it was; now a second silent meeting.
  ASSERT_TRUE(storage::db::record_system_audio_setup(*rig.database, SetupVerdict::ran));
  rig.tap = std::make_shared<FakeTap>();
  rig.tap->verdict = TapPermission::LooksDenied;
  auto second = rig.start();
  out = second->stop();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->message, std::string(kNoteLastTwoDenied));
  EXPECT_EQ(storage::db::system_audio_denial_streak(*rig.database), 2u);
  EXPECT_EQ(storage::meetings::SystemAudioSetup::from_row(rig.database->setting_get(storage::db::kSystemAudioSetupKey))
                .verdict,
            SetupVerdict::looks_denied);
  EXPECT_EQ(permissions::AUDIO_CAPTURE_OBSERVED.load(), 2);

  // Sound heard: the streak resets and granted is stored.
  rig.tap = std::make_shared<FakeTap>();
  rig.tap->verdict = TapPermission::Granted;
  auto third = rig.start();
  out = third->stop();
  EXPECT_EQ(out->message, std::nullopt);
  EXPECT_EQ(storage::db::system_audio_denial_streak(*rig.database), 0u);
  EXPECT_EQ(storage::meetings::SystemAudioSetup::from_row(rig.database->setting_get(storage::db::kSystemAudioSetupKey))
                .verdict,
            SetupVerdict::granted);
  EXPECT_EQ(permissions::AUDIO_CAPTURE_OBSERVED.load(), 1);
  permissions::AUDIO_CAPTURE_OBSERVED = 0;
}

TEST(SessionEngine, UnconfirmedSystemAudioNamesWhatWasSeen) {
  struct Case {
    std::uint64_t output;
    std::uint32_t samples;
    std::string_view message;
  };
  const Case cases[] = {{3, 0, kUnconfirmedWhilePlaying}, {0, 4, kUnconfirmedNoOutput}, {0, 0, kUnconfirmedNoReadings}};
  for (const auto& c : cases) {
    Rig rig;
    rig.store(SetupVerdict::ran);
    rig.tap->output_seconds = c.output;
    rig.tap->samples_taken = c.samples;
    auto out = rig.start()->stop();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->message, std::string(c.message));
    EXPECT_EQ(storage::db::system_audio_denial_streak(*rig.database), 0u);
  }
}

TEST(SessionEngine, ATapThatWillNotOpenRecordsTheMicrophoneAndStoresFailed) {
  Rig rig;
  rig.store(SetupVerdict::granted);
  rig.tap_refusal = "no monitor source";
  auto capture = rig.start();
  ASSERT_TRUE(capture);
  EXPECT_EQ(rig.taps_opened, 1);
  EXPECT_EQ(storage::meetings::SystemAudioSetup::from_row(rig.database->setting_get(storage::db::kSystemAudioSetupKey))
                .verdict,
            SetupVerdict::failed);
  auto out = capture->stop();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->message, std::string(kNoteTapFailed));
  EXPECT_FALSE(out->sys_wav.has_value());
}

TEST(SessionEngine, StartRefusalsReleaseWhatTheyHeld) {
  Rig rig;
  rig.hold_refusal = "Microphone access is off.";
  EXPECT_EQ(rig.engine().start(rig.dir / "meetings", MeetingKind::unknown).error(), "Microphone access is off.");
  EXPECT_EQ(rig.mic_releases, 0);

  rig.hold_refusal.reset();
  rig.free_bytes = 1 << 20;
  auto r = rig.engine().start(rig.dir / "meetings", MeetingKind::unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("free"), std::string::npos) << r.error();
  EXPECT_EQ(rig.mic_holds, 1);
  EXPECT_EQ(rig.mic_releases, 1);
}

TEST(SessionEngine, NoAudioReachedDisk) {
  Rig rig;
  auto e = rig.engine();
  auto c = e.start(rig.dir / "meetings", MeetingKind::in_person);
  ASSERT_TRUE(c.has_value());
  auto out = (*c)->stop();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->message, std::string(kNoAudio));
  EXPECT_TRUE(out->ended_early);
  EXPECT_EQ(out->seconds, 0);
  EXPECT_FALSE(out->mic_wav.has_value());
}

}  // namespace
}  // namespace meetings::meeting_control
