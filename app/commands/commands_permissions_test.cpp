#include "app/commands/commands_permissions.h"

#include <gtest/gtest.h>

#include "platform/fake_privacy_probes.h"
#include "tests/testkit/recording_emitter.h"

namespace app::commands {
namespace {

TEST(PermissionCommands, MicrophoneCommandsReportTheSoundServersAnswer) {
  auto fake = std::make_shared<platform::FakePrivacyProbes>();
  testkit::events::RecordingEmitter emitter;
  dispatcher::Handlers h;
  add_permission_handlers(h, {fake, &emitter, [] { return false; }});
  const dispatcher::Args none({});
  EXPECT_EQ(*h["microphone_status"](none), "authorized");
  EXPECT_EQ(*h["request_microphone"](none), "authorized");
  fake->microphone_on = false;
  EXPECT_EQ(*h["request_microphone"](none), "denied");
  EXPECT_EQ(emitter.named("microphone-status"), (std::vector<nlohmann::json>{"authorized", "denied"}));
}

TEST(PermissionCommands, ReportAccessibilityAndPanes) {
  auto fake = std::make_shared<platform::FakePrivacyProbes>();
  dispatcher::Handlers h;
  add_permission_handlers(h, {fake, nullptr, [] { return true; }});
  const dispatcher::Args none({});
  auto report = h["get_permissions"](none);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["summary"], "All critical permissions look good for Murmel.");
  EXPECT_EQ((*report)["probe"]["listenEvent"]["state"], "granted");
  fake->accessibility_on = false;
  EXPECT_EQ(*h["request_accessibility"](none), false);
  auto pane = h["open_privacy_settings"](dispatcher::Args({std::string("Accessibility")}));
  ASSERT_FALSE(pane);
  // Why, in a sentence the page shows as written (not the generic failure toast).
  EXPECT_EQ(pane.error()["code"], "refused");
  EXPECT_TRUE(pane.error()["message"].is_string() && !pane.error()["message"].get<std::string>().empty());
}

TEST(PermissionCommands, RepairOfAnUnknownServiceFailsAndARefusalIsASuccessfulAnswer) {
  dispatcher::Handlers h;
  add_permission_handlers(h, {std::make_shared<platform::FakePrivacyProbes>(), nullptr, [] { return true; }});
  auto bad = h["repair_permission"](dispatcher::Args({std::string("input-monitoring")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown permission service: input-monitoring");
  auto ok = h["repair_permission"](dispatcher::Args({std::string("Input_Monitoring ")}));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["service"], "listen_event");
  EXPECT_EQ((*ok)["ok"], false);
  EXPECT_EQ((*ok)["stderr"], "Murmel is not running from an app bundle, so it has no bundle id to reset.");
  EXPECT_FALSE((*ok)["manualSteps"].get<std::string>().empty());
  EXPECT_EQ((*ok)["needsRelaunch"], true);
}

}  // namespace
}  // namespace app::commands
