#include "permissions/repair.h"

#include <gtest/gtest.h>

#include "platform/fake_privacy_probes.h"
#include "tests/testkit/recording_emitter.h"

namespace {

using permissions::perm_probe::RepairPhase;
using permissions::perm_probe::Service;

TEST(Repair, OnThisDesktopThereIsNoBundleIdToReset) {
  const auto o = permissions::perm_probe::repair(Service::Accessibility);
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.commands.empty());
  EXPECT_EQ(o.stderr_text, "Murmel is not running from an app bundle, so it has no bundle id to reset.");
  EXPECT_TRUE(o.manual_steps.starts_with("Turn on assistive technologies in your desktop's Accessibility settings"))
      << o.manual_steps;
  EXPECT_EQ(o.reset, (std::vector<std::string>{"kTCCServiceAccessibility", "kTCCServicePostEvent"}));
  EXPECT_EQ(o.summary, "Reset kTCCServiceAccessibility and kTCCServicePostEvent for Murmel.");
  EXPECT_FALSE(o.needs_relaunch);
  EXPECT_TRUE(permissions::perm_probe::repair(Service::ListenEvent).needs_relaunch);
}

TEST(Repair, ADevelopmentRunIsRefusedBeforeAnythingRuns) {
  permissions::perm_probe::RepairDeps deps;
  deps.runs_as_bundle = false;
  deps.run = [](const std::vector<std::string>&) -> std::expected<permissions::perm_probe::ProgramRun, std::string> {
    ADD_FAILURE() << "nothing may run";
    return permissions::perm_probe::ProgramRun{};
  };
  const auto o = permissions::perm_probe::repair(Service::Microphone, deps);
  EXPECT_EQ(o.stderr_text, "dev build: permissions are the host terminal's — Repair would reset the wrong identity.");
  EXPECT_FALSE(o.summary.empty());
  EXPECT_FALSE(o.product.empty());
}

TEST(Repair, ResetCommandsRunInOrderAndStopAtTheFirstFailure) {
  permissions::perm_probe::RepairDeps deps;
  deps.bundle_id = [] { return std::optional<std::string>("com.orvant.tamrel-zuzez"); };
  deps.open_pane = [](std::string_view) -> std::expected<void, std::string> { return {}; };
  std::vector<std::string> ran;
  deps.run =
      [&](const std::vector<std::string>& argv) -> std::expected<permissions::perm_probe::ProgramRun, std::string> {
    ran.push_back(argv[2]);
    return permissions::perm_probe::ProgramRun{1, "  no such service \xff\n"};
  };
  auto o = permissions::perm_probe::repair(Service::Accessibility, deps);
  EXPECT_EQ(ran, (std::vector<std::string>{"Accessibility"}));
  EXPECT_EQ(o.stderr_text,
            "/usr/bin/tccutil reset Accessibility com.orvant.tamrel-zuzez exited 1: no such service \xEF\xBF\xBD");
  EXPECT_FALSE(o.ok);

  ran.clear();
  std::vector<Service> prompted;
  deps.prompt = [&](Service s) { prompted.push_back(s); };
  deps.run =
      [&](const std::vector<std::string>& argv) -> std::expected<permissions::perm_probe::ProgramRun, std::string> {
    ran.push_back(argv[2]);
    return permissions::perm_probe::ProgramRun{0, ""};
  };
  o = permissions::perm_probe::repair(Service::Accessibility, deps);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.commands, (std::vector<std::string>{"/usr/bin/tccutil reset Accessibility com.orvant.tamrel-zuzez",
                                                  "/usr/bin/tccutil reset PostEvent com.orvant.tamrel-zuzez"}));
  EXPECT_EQ(prompted, (std::vector<Service>{Service::Accessibility}));
}

TEST(Repair, AResetProgramThatCannotStartIsReported) {
  // A real child: the reset program is absent on this desktop.
  permissions::perm_probe::RepairDeps deps;
  deps.bundle_id = [] { return std::optional<std::string>("com.orvant.tamrel-zuzez"); };
  const auto o = permissions::perm_probe::repair(Service::PostEvent, deps);
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.stderr_text.starts_with("/usr/bin/tccutil reset PostEvent com.orvant.tamrel-zuzez: ")) << o.stderr_text;
}

TEST(RunProgram, ExitCodeAndStandardErrorOfARealChild) {
  auto r = permissions::perm_probe::run_program({"/bin/sh", "-c", "echo out; echo 'bad thing' >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->err, "bad thing\n");
  r = permissions::perm_probe::run_program({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -1);
}

TEST(Reprobe, WaitingThenTheEndPhase) {
  platform::FakePrivacyProbes fake;
  fake.listen_on = false;
  fake.before_listen = [&](int n) {
    if (n == 3) fake.listen_on = true;
  };
  testkit::events::RecordingEmitter emitter;
  permissions::perm_probe::ReprobeDeps deps;
  deps.probe = [&] {
    return permissions::perm_probe::build_probe_report(permissions::perm_probe::read_raw(fake), {}, std::nullopt, {});
  };
  deps.emitter = &emitter;
  deps.interval = std::chrono::milliseconds(5);
  deps.product = "Murmel";
  EXPECT_EQ(permissions::perm_probe::reprobe(Service::ListenEvent, deps), RepairPhase::Relaunch);
  EXPECT_EQ(fake.listen_probes.load(), 3);
  const auto events = emitter.named("permission_repair");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "waiting");
  EXPECT_EQ(events[0]["message"], "Waiting for you to switch Murmel on…");
  EXPECT_EQ(events[1]["phase"], "relaunch");
  EXPECT_EQ(events[1]["message"], "Granted — quit and reopen Murmel to finish");

  fake.post_on = false;
  deps.max_probes = 4;
  EXPECT_EQ(permissions::perm_probe::reprobe(Service::PostEvent, deps), RepairPhase::TimedOut);
  EXPECT_EQ(emitter.named("permission_repair").back()["message"],
            "Murmel is still not allowed in Accessibility. Switch Murmel on there, then click Repair again.");
}

}  // namespace
