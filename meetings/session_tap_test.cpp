#include "meetings/session_tap.h"

#include <gtest/gtest.h>

#include "meetings/fake_tap_platform.h"
#include "storage/meeting_setup.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace meetings::meeting_control {
namespace {

using test::FakeTapPlatform;

class QuietStream final : public meetings::CaptureStream {
 public:
  std::expected<void, std::string> hold() override { return {}; }
  void release() override {}
};

// A virtual meeting on a fake sound server that plays half a second of tone as soon as
// the tap starts: the pump carries it into track 1 and the tap counts as heard.
TEST(SessionTap, AMeetingWithTheTapRecordsBothTracksAndStoresGranted) {
  testkit::TempDir dir;
  auto database = storage::db::testing::open_ok(dir / "murmel.db");
  ASSERT_TRUE(storage::db::record_system_audio_setup(*database, storage::meetings::SetupVerdict::ran));
  SessionEngineDeps d;
  d.db = database;
  d.hold_microphone = []() -> std::expected<std::pair<std::uint32_t, std::uint16_t>, std::string> {
    return std::pair<std::uint32_t, std::uint16_t>(16000, 1);
  };
  d.release_microphone = [] {};
  d.stream = std::make_shared<QuietStream>();
  d.environment = [](const std::filesystem::path&) { return std::make_shared<meetings::HermeticEnv>(); };
  d.system_audio_gate = [] { return true; };
  d.open_tap = [] {
    return open_meeting_tap([] {
      auto p = std::make_unique<FakeTapPlatform>();
      p->on_start = [](FakeTapPlatform& f) { f.deliver(std::vector<float>(24000, 0.3f), 1'000'000); };
      return syscapture::start_tap_on(std::move(p), 42u);
    });
  };
  d.configure = [](meetings::SessionConfig& c) {
    c.idle_sleep = [](std::string_view) { return std::optional<platform::power::PowerAssertion>(); };
  };
  d.named = [](std::string_view t) { return std::string(t); };
  SessionEngine engine(std::move(d));
  auto capture = engine.start(dir / "meetings", storage::meetings::MeetingKind::virtual_);
  ASSERT_TRUE(capture.has_value()) << capture.error();
  EXPECT_EQ((*(*capture)->system_audio_probe())(), std::nullopt);
  auto out = (*capture)->stop();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->sys_wav.has_value());
  EXPECT_EQ(out->message, std::nullopt);
  EXPECT_EQ(
      storage::meetings::SystemAudioSetup::from_row(database->setting_get(storage::db::kSystemAudioSetupKey)).verdict,
      storage::meetings::SetupVerdict::granted);
}

TEST(SessionTap, ARefusedOpenGivesTheTapsSentence) {
  auto r = open_meeting_tap([] {
    auto p = std::make_unique<FakeTapPlatform>();
    p->fail[syscapture::OpenStage::CreateTap] = 6;
    return syscapture::start_tap_on(std::move(p), 42u);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "AudioHardwareCreateProcessTap failed with OSStatus 6 (0x00000006)");
}

}  // namespace
}  // namespace meetings::meeting_control
