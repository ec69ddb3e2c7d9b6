#include "meetings/syscapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meetings/fake_tap_platform.h"
#include "meetings/process_activity.h"
#include "tests/testkit/testkit.h"

namespace {

using meetings::syscapture::OpenStage;
using meetings::syscapture::TapError;
using meetings::test::FakeTapPlatform;

TEST(TapStatus, StatusesPrintAsFourCharactersOrHex) {
  struct Case {
    std::int32_t status;
    const char* code;
  } cases[] = {{meetings::syscapture::kPermissionsError, "'!hog'"},
               {-1, "0xffffffff"},
               {1, "0x00000001"},
               {0x7768743f, "'wht?'"},
               {0x2168006f, "0x2168006f"}};  // one byte below 32
  for (const auto& c : cases) EXPECT_EQ(meetings::syscapture::status_code_text(c.status), c.code) << c.status;
  EXPECT_EQ(TapError::os(OpenStage::Start, -1).message(), "AudioDeviceStart failed with OSStatus -1 (0xffffffff)");
  EXPECT_EQ(TapError::os(OpenStage::CreateIoProc, meetings::syscapture::kPermissionsError).message(),
            "AudioDeviceCreateIOProcIDWithBlock failed with OSStatus 560492391 ('!hog')");
  EXPECT_EQ(TapError::panicked(OpenStage::TapFormat).message(), "panicked during kAudioTapPropertyFormat");
}

TEST(OpenTap, FailureAtEachStageUndoesExactlyWhatWasCreated) {
  struct Case {
    OpenStage stage;
    std::vector<std::string> undo;
  } cases[] = {
      {OpenStage::CreateTap, {}},
      {OpenStage::TapUid, {"destroy_tap"}},
      {OpenStage::TapFormat, {"destroy_tap"}},
      {OpenStage::DefaultOutput, {"destroy_tap"}},
      {OpenStage::CreateAggregate, {"destroy_tap"}},
      {OpenStage::CreateIoProc, {"destroy_aggregate", "destroy_tap"}},
      {OpenStage::Start, {"destroy_ioproc", "destroy_aggregate", "destroy_tap"}},
  };
  for (const auto& c : cases) {
    FakeTapPlatform p;
    p.fail[c.stage] = 1;
    auto open = meetings::syscapture::open_tap(p, 42u, "uid", "name");
    ASSERT_FALSE(open) << meetings::syscapture::stage_text(c.stage);
    EXPECT_EQ(open.error().kind, TapError::Kind::OsStatus);
    EXPECT_EQ(open.error().stage, c.stage);
    EXPECT_EQ(open.error().status, 1);
    std::vector<std::string> undone;
    for (const auto& call : p.calls)
      if (call.starts_with("destroy") || call == "stop") undone.push_back(call);
    EXPECT_EQ(undone, c.undo) << meetings::syscapture::stage_text(c.stage);
    EXPECT_FALSE(p.anything_open()) << meetings::syscapture::stage_text(c.stage);
  }
}

TEST(OpenTap, FailureAtStartTearsDownOneTwoThree) {
  FakeTapPlatform p;
  p.fail[OpenStage::Start] = -1;
  meetings::syscapture::OpenState state;
  // The same undo, driven by hand from the state an open leaves just before starting.
  state.tap = 7;
  state.aggregate = 11;
  state.ioproc = 5;
  p.tap_alive = p.aggregate_alive = p.ioproc_alive = true;
  EXPECT_EQ(meetings::syscapture::teardown(p, state), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(p.anything_open());
  EXPECT_TRUE(meetings::syscapture::teardown(p, state).empty());

  FakeTapPlatform q;
  q.fail[OpenStage::Start] = -1;
  auto open = meetings::syscapture::open_tap(q, 42u, "uid", "name");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "AudioDeviceStart failed with OSStatus -1 (0xffffffff)");
  EXPECT_FALSE(q.anything_open());
}

TEST(OpenTap, AnOpenTapTearsDownInFourStepsOnceAndBadRatesFailAtTheFormat) {
  FakeTapPlatform p;
  p.format = {44100.4, 2};
  auto open = meetings::syscapture::open_tap(p, 42u, "uid", "name");
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->format, (meetings::syscapture::TapFormat{44100, 2}));
  EXPECT_EQ(open->tap_uid, "fake-sink.monitor");
  ASSERT_TRUE(p.ring());
  EXPECT_EQ(p.ring()->sample_rate, 44100u);
  EXPECT_EQ(p.ring()->channels, 2);
  EXPECT_EQ(meetings::syscapture::teardown(p, open->state), (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_TRUE(meetings::syscapture::teardown(p, open->state).empty());
  EXPECT_FALSE(p.anything_open());

  for (double rate : {0.0, -8000.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    FakeTapPlatform q;
    q.format = {rate, 1};
    auto bad = meetings::syscapture::open_tap(q, 42u, "uid", "name");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().stage, OpenStage::TapFormat);
    EXPECT_EQ(bad.error().status, -1);
    EXPECT_FALSE(q.anything_open());
  }
}

TEST(OpenTap, WithoutItsOwnProcessNothingIsCreated) {
  FakeTapPlatform p;
  auto open = meetings::syscapture::open_tap(p, std::nullopt, "uid", "name");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind, TapError::Kind::OwnProcessUnresolved);
  EXPECT_EQ(open.error().message(),
            "could not resolve Murmel's own audio process object — refusing to build a tap that would record Murmel "
            "itself");
  EXPECT_TRUE(p.calls.empty());
}

TEST(OpenTap, MeetingOpenKeepsTheTapAliveUntilDroppedAndNamesItsAggregate) {
  auto platform = std::make_unique<FakeTapPlatform>();
  auto* p = platform.get();
  {
    auto tap = meetings::syscapture::start_tap_on(std::move(platform), 42u);
    ASSERT_TRUE(tap) << tap.error().message();
    EXPECT_TRUE(p->running);
    EXPECT_TRUE(tap->open().aggregate_uid.starts_with("com.orvant.tamrel-zuzez.tap."));
    EXPECT_EQ(tap->open().aggregate_uid.size(), std::string("com.orvant.tamrel-zuzez.tap.").size() + 36);
  }
  // The platform went with the tap; a second tap shows the drop tears down.
  auto platform2 = std::make_unique<FakeTapPlatform>();
  auto* q = platform2.get();
  auto tap2 = meetings::syscapture::start_tap_on(std::move(platform2), 42u);
  ASSERT_TRUE(tap2);
  EXPECT_EQ(tap2->teardown(), (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_FALSE(q->anything_open());
  EXPECT_TRUE(tap2->teardown().empty());
  EXPECT_TRUE(meetings::syscapture::meeting_aggregate_uid() != meetings::syscapture::meeting_aggregate_uid());
  EXPECT_TRUE(meetings::syscapture::prewarm_aggregate_uid().starts_with("com.orvant.tamrel-zuzez.prewarm."));
}

TEST(TapDeliver, WholeFramesOnlyAndNothingBelowFourBytes) {
  auto ring = meetings::syscapture::capture_for_format(48000, 2);
  std::atomic<std::uint64_t> first{0};
  std::vector<float> seven = {1, 2, 3, 4, 5, 6, 7};
  meetings::syscapture::tap_deliver(*ring, first, seven.data(), 7 * sizeof(float), 1'000);
  EXPECT_EQ(ring->samples.occupancy(), 6u);
  EXPECT_EQ(ring->stamps.occupancy(), 1u);
  std::uint8_t three[3] = {1, 2, 3};
  meetings::syscapture::tap_deliver(*ring, first, three, 3, 5'000);
  EXPECT_EQ(ring->samples.occupancy(), 6u);
  EXPECT_EQ(ring->stamps.occupancy(), 1u);
  meetings::syscapture::tap_deliver(*ring, first, seven.data(), 4 * sizeof(float), 21'000);
  std::vector<audio::record::CaptureStamp> stamps;
  ring->stamps.pop_all(stamps);
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0].capture_ns, 0u);  // times count from the first callback
  EXPECT_EQ(stamps[0].frames, 3u);
  EXPECT_EQ(stamps[1].capture_ns, 20'000u);
  EXPECT_EQ(stamps[1].first_frame, 3u);
  EXPECT_EQ(stamps[1].sample_rate, 48000u);
  std::vector<float> got;
  ring->samples.pop_all(got);
  EXPECT_EQ(got, (std::vector<float>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4}));
}

TEST(TapDeliver, AFullRingCountsEverySampleDroppedAndStillStampsTheOffer) {
  auto ring = meetings::syscapture::capture_for_format(48000, 1);
  std::atomic<std::uint64_t> first{0};
  std::vector<float> fill(audio::record::RtCapture::kSampleCapacity, 0.5f);
  meetings::syscapture::tap_deliver(*ring, first, fill.data(), fill.size() * sizeof(float), 0);
  std::vector<float> more(480, 0.25f);
  meetings::syscapture::tap_deliver(*ring, first, more.data(), more.size() * sizeof(float), 10'000'000);
  EXPECT_EQ(ring->samples.dropped(), 480u);
  std::vector<audio::record::CaptureStamp> stamps;
  ring->stamps.pop_all(stamps);
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[1].frames, 480u);
  EXPECT_EQ(stamps[1].first_frame, audio::record::RtCapture::kSampleCapacity);
  EXPECT_EQ(stamps[1].dropped_frames, 480u);
}

TEST(Prewarm, OpensListensAndReportsWhetherSoundArrived) {
  FakeTapPlatform silent;
  silent.on_start = [](FakeTapPlatform& p) { p.deliver(std::vector<float>(480, 0.0f), 1); };
  auto quiet = meetings::syscapture::prewarm_on(silent, 42u, std::chrono::milliseconds(1));
  EXPECT_TRUE(quiet.opened);
  EXPECT_FALSE(quiet.heard);
  EXPECT_FALSE(quiet.error);
  EXPECT_FALSE(silent.anything_open());

  FakeTapPlatform playing;
  playing.on_start = [](FakeTapPlatform& p) {
    std::vector<float> block(480, 0.0f);
    block[100] = 0.1f;
    p.deliver(block, 1);
  };
  auto loud = meetings::syscapture::prewarm_on(playing, 42u, std::chrono::milliseconds(1));
  EXPECT_TRUE(loud.opened);
  EXPECT_TRUE(loud.heard);

  FakeTapPlatform refused;
  refused.fail[OpenStage::CreateIoProc] = meetings::syscapture::kPermissionsError;
  auto denied = meetings::syscapture::prewarm_on(refused, 42u, std::chrono::milliseconds(1));
  EXPECT_FALSE(denied.opened);
  EXPECT_FALSE(denied.heard);
  ASSERT_TRUE(denied.error);
  EXPECT_EQ(denied.error->stage, OpenStage::CreateIoProc);
}

TEST(ProcessActivity, StreamsGroupByProcessWithParentsFromProc) {
  testkit::TempDir proc;
  std::filesystem::create_directories(proc.path() / "100");
  testkit::write_text(proc.path() / "100" / "stat", "100 (web (content) x) S 77 100 100 0 -1");
  std::vector<meetings::syscapture::AudioStreamEntry> streams = {
      {100, "Browser", true, true},            // paused playback
      {std::nullopt, "Mystery", true, false},  // no process id: left out
      {200, "", false, false},                 // recording, empty name
      {100, "Browser", true, false},           // playing
      {200, std::nullopt, true, true},
  };
  auto records = meetings::syscapture::proc_audio_from_streams(streams, proc.path());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(meetings::syscapture::to_json_text(records[0]),
            R"({"pid":100,"parent_pid":77,"bundle_id":"Browser","running_input":false,"running_output":true})");
  EXPECT_EQ(meetings::syscapture::to_json_text(records[1]),
            R"({"pid":200,"parent_pid":null,"bundle_id":null,"running_input":true,"running_output":false})");
  meetings::syscapture::ProcAudio unknown{300, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  records.push_back(unknown);
  EXPECT_EQ(meetings::syscapture::output_activity_of(records),
            (std::vector<meetings::syscapture::OutputActivity>{{77, 100, true}, {std::nullopt, 200, false}}));
  EXPECT_TRUE(meetings::syscapture::proc_audio_from_streams({}, proc.path()).empty());
}

}  // namespace
