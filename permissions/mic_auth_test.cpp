#include "permissions/mic_auth.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "permissions/commands.h"
#include "platform/fake_privacy_probes.h"
#include "support/diagnostics.h"
#include "tests/testkit/recording_emitter.h"

namespace {

using mic_auth::MicAuth;

TEST(MicAuth, RawValues) {
  EXPECT_EQ(mic_auth::from_raw(0), MicAuth::NotDetermined);
  EXPECT_EQ(mic_auth::from_raw(3), MicAuth::Authorized);
  for (std::int64_t bad : {7, -1}) {
    EXPECT_EQ(mic_auth::from_raw(bad), MicAuth::Restricted);
    bool seen = false;
    for (const auto& e : diagnostics::events())
      if (e.module == "mic_auth" && e.level == "ERROR" && e.fields.count("value") &&
          e.fields.at("value") == std::to_string(bad))
        seen = true;
    EXPECT_TRUE(seen) << bad;
  }
}

TEST(MicAuth, CommandsReportTheSoundServersAnswer) {
  auto fake = std::make_shared<platform::FakePrivacyProbes>();
  events::RecordingEmitter emitter;
  dispatcher::Handlers h;
  permissions::add_permission_handlers(h, {fake, &emitter, [] { return false; }});
  const dispatcher::Args none({});
  EXPECT_EQ(*h["microphone_status"](none), "authorized");
  EXPECT_EQ(*h["request_microphone"](none), "authorized");
  fake->microphone_on = false;
  EXPECT_EQ(*h["request_microphone"](none), "denied");
  EXPECT_EQ(emitter.named("microphone-status"), (std::vector<nlohmann::json>{"authorized", "denied"}));
}

TEST(SystemAudioGate, OpenOnlyWithAReadableMonitor) {
  platform::FakePrivacyProbes fake;
  EXPECT_EQ(os_version_gate::system_audio_gate_now(fake), (os_version_gate::SystemAudioGate{true, 0, 0, 0}));
  fake.system_audio_on = false;
  EXPECT_EQ(os_version_gate::system_audio_gate_now(fake), (os_version_gate::SystemAudioGate{false, 0, 0, 0}));
}

TEST(PermissionCommands, ReportAccessibilityAndPanes) {
  auto fake = std::make_shared<platform::FakePrivacyProbes>();
  dispatcher::Handlers h;
  permissions::add_permission_handlers(h, {fake, nullptr, [] { return true; }});
  const dispatcher::Args none({});
  auto report = h["get_permissions"](none);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["summary"], "All critical permissions look good for Murmel.");
  EXPECT_EQ((*report)["probe"]["listenEvent"]["state"], "granted");
  fake->accessibility_on = false;
  EXPECT_EQ(*h["request_accessibility"](none), false);
  auto pane = h["open_privacy_settings"](dispatcher::Args({std::string("Accessibility")}));
  ASSERT_FALSE(pane);
  EXPECT_TRUE(pane.error().is_string());
}

}  // namespace
