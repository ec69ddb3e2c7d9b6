#include "audio/earcons.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/meeting_slot.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "platform/fake_output_control.h"
#include "tests/testkit/testkit.h"

namespace audio::earcons {
namespace {

using platform::sysout::FakeOutputControl;

struct OutputRig {
  std::shared_ptr<FakeOutputControl> control = std::make_shared<FakeOutputControl>();
  testkit::TempDir dir;
  std::filesystem::path restore_file = dir / "output_restore.json";
  OutputRig() {
    sysaudio::set_output_control(control);
    sysaudio::set_restore_file(restore_file);
  }
  ~OutputRig() {
    sysaudio::set_output_control(nullptr);
    sysaudio::set_restore_file(std::nullopt);
  }
};

class NoMeeting final : public meeting::MeetingCapture {
 public:
  void accept_track(std::size_t, std::span<const float>, std::span<const record::CaptureStamp>) override {}
  void retune_track(std::size_t, std::uint32_t, std::uint16_t) override {}
  std::uint64_t mic_output_samples() const override { return 0; }
};

TEST(Earcons, EmbeddedSoundsAreShortMonoWavs) {
  struct Case {
    Earcon e;
    std::size_t bytes;
    std::uint32_t ms;
  };
  for (auto c : {Case{Earcon::Start, 13274, 150}, Case{Earcon::Stop, 13274, 150}, Case{Earcon::Paste, 6218, 70},
                 Case{Earcon::Achievement, 32678, 370}}) {
    SCOPED_TRACE(earcon_name(c.e));
    auto bytes = wav_bytes(c.e);
    EXPECT_EQ(bytes.size(), c.bytes);
    EXPECT_EQ(duration_ms(c.e), c.ms);
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 4), "RIFF");
    int peak = 0;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
      peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)))));
    EXPECT_NEAR(peak / 32767.0, 0.32, 0.02);
  }
}

TEST(Earcons, DictationChimesThenMutesAndRestoreUndoesIt) {
  OutputRig rig;
  rig.control->add_sink(7, {false, 0.6f});
  auto saved = start_take(true, true, meeting::TakeContext::Dictation);
  ASSERT_TRUE(saved);
  EXPECT_EQ(rig.control->played(), std::vector<std::size_t>{13274});
  EXPECT_EQ(rig.control->sink(7).muted, true);
  EXPECT_EQ(saved->output_device, 7u);
  EXPECT_EQ(saved->output_name, "sink-7");
  EXPECT_FALSE(saved->was_muted);

  // The user turns the volume down and another output becomes the default meanwhile.
  rig.control->set_volume_by_user(7, 0.1f);
  rig.control->add_sink(9, {false, 0.9f});
  rig.control->set_default(9);
  sysaudio::imp::restore(*saved);
  EXPECT_EQ(rig.control->sink(7).muted, false);
  EXPECT_FLOAT_EQ(*rig.control->sink(7).volume, 0.6f);
  EXPECT_EQ(rig.control->sink(9).muted, false);
  EXPECT_FALSE(std::filesystem::exists(rig.restore_file));
}

TEST(Earcons, AnAlreadyMutedOutputStaysMuted) {
  OutputRig rig;
  rig.control->add_sink(3, {true, 0.5f});
  auto saved = start_take(false, true, meeting::TakeContext::Dictation);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->was_muted);
  EXPECT_EQ(rig.control->sink(3).muted, true);
  sysaudio::imp::restore(*saved);
  EXPECT_EQ(rig.control->sink(3).muted, true);
  EXPECT_TRUE(rig.control->played().empty());
}

TEST(Earcons, WithoutMuteControlOrServerNothingIsSavedOrChanged) {
  OutputRig rig;
  EXPECT_FALSE(sysaudio::imp::mute_and_save()) << "no default output";
  rig.control->add_sink(4, {std::nullopt, 0.5f});
  EXPECT_FALSE(start_take(false, true, meeting::TakeContext::Dictation));
  EXPECT_FLOAT_EQ(*rig.control->sink(4).volume, 0.5f);
  EXPECT_FALSE(std::filesystem::exists(rig.restore_file));
  EXPECT_FALSE(start_take(false, false, meeting::TakeContext::Dictation));
}

TEST(Earcons, ADictationDuringAMeetingNeitherChimesNorMutes) {
  base::logging::ScopedCapture logs;
  OutputRig rig;
  rig.control->add_sink(1, {false, 0.5f});
  meeting::active_slot::ACTIVE.set(std::make_shared<NoMeeting>());
  auto context = meeting::take_context();
  meeting::active_slot::ACTIVE.clear();
  EXPECT_EQ(context, meeting::TakeContext::DictationDuringMeeting);
  EXPECT_FALSE(start_take(true, true, context));
  EXPECT_TRUE(rig.control->played().empty());
  EXPECT_EQ(rig.control->sink(1).muted, false);
  EXPECT_TRUE(
      logs.contains("auto-mute suppressed for DictationDuringMeeting — a meeting never mutes the computer"));
  EXPECT_EQ(meeting::take_context(), meeting::TakeContext::Dictation);
}

TEST(Earcons, AMuteLeftByACrashIsUndoneAtTheNextLaunch) {
  OutputRig rig;
  rig.control->add_sink(5, {false, 0.4f});
  ASSERT_TRUE(sysaudio::imp::mute_and_save());
  ASSERT_TRUE(std::filesystem::exists(rig.restore_file));
  EXPECT_EQ(std::filesystem::status(rig.restore_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The process dies here; the next launch finds the file.
  EXPECT_TRUE(sysaudio::restore_left_over());
  EXPECT_EQ(rig.control->sink(5).muted, false);
  EXPECT_FALSE(std::filesystem::exists(rig.restore_file));
  EXPECT_FALSE(sysaudio::restore_left_over());

  // A damaged file is dropped without touching the output.
  rig.control->set_muted(5, true);
  std::ofstream(rig.restore_file) << "{not json";
  EXPECT_FALSE(sysaudio::restore_left_over());
  EXPECT_EQ(rig.control->sink(5).muted, true);
  EXPECT_FALSE(std::filesystem::exists(rig.restore_file));
}

TEST(Earcons, TheKeptStateFindsTheMutedSinkByNameAfterTheServerRenumberedIt) {
  OutputRig rig;
  rig.control->add_sink(5, {false, 0.4f, "alsa_output.usb-headset"});
  rig.control->add_sink(6, {true, 0.8f, "alsa_output.hdmi"});
  ASSERT_TRUE(sysaudio::imp::mute_and_save());
  EXPECT_EQ(rig.control->sink(5).muted, true);
  // The server restarts: the headset comes back as 12 and the HDMI output takes 5.
  rig.control->renumber_sink(5, 12);
  rig.control->renumber_sink(6, 5);
  EXPECT_TRUE(sysaudio::restore_left_over());
  EXPECT_EQ(rig.control->sink(12).muted, false);
  EXPECT_EQ(rig.control->sink(5).muted, true) << "another device's mute is left alone";

  // A sink that is gone is not looked for under its old index.
  rig.control->set_default(12);
  ASSERT_TRUE(sysaudio::imp::mute_and_save());
  rig.control->remove_sink(12);
  rig.control->renumber_sink(5, 12);
  EXPECT_FALSE(sysaudio::from_json("{\"output_device\":12,\"output_name\":7,\"was_muted\":false}"));
  EXPECT_TRUE(sysaudio::restore_left_over());
  EXPECT_EQ(rig.control->sink(12).muted, true);
  EXPECT_FALSE(std::filesystem::exists(rig.restore_file));

  // A state kept by a version that named the index only is still restored by it.
  std::ofstream(rig.restore_file) << R"({"output_device":12,"was_muted":false,"volume":0.5})";
  EXPECT_TRUE(sysaudio::restore_left_over());
  EXPECT_EQ(rig.control->sink(12).muted, false);
  EXPECT_FLOAT_EQ(*rig.control->sink(12).volume, 0.5f);
}

TEST(Earcons, PulseFailsSoftWithoutAServer) {
  // CI runs no sound server; with one running this still must not throw or hang.
  setenv("PULSE_SERVER", "unix:/nonexistent/murmel-test-socket", 1);
  auto pulse = platform::sysout::make_pulse_output();
  EXPECT_FALSE(pulse->default_output());
  EXPECT_FALSE(pulse->muted(0));
  EXPECT_FALSE(pulse->set_muted(0, true));
  EXPECT_FALSE(pulse->watch_input([](platform::sysout::InputEvent) {}));
  EXPECT_FALSE(pulse->play_wav(wav_bytes(Earcon::Paste)));
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace audio::earcons
