#include "permissions/report.h"

#include <gtest/gtest.h>

#include "platform/fake_privacy_probes.h"
#include "tests/testkit/testkit.h"

namespace {

using permissions::Context;
using permissions::GrantState;
using permissions::mic_auth::MicAuth;

Context ctx(bool model = true, bool device = true, std::string product = "Murmel") {
  Context c;
  c.model_ready = model;
  c.input_device = device;
  c.product = std::move(product);
  return c;
}

TEST(PermissionReport, SummaryAndCriticalFlag) {
  struct Case {
    const char* what;
    bool ax;
    MicAuth mic;
    GrantState im;
    GrantState audio;
    Context c;
    std::string summary;
    bool ok;
  };
  const std::string ax_off =
      "Accessibility is off — Murmel cannot see which field has the focus (turn on assistive technologies in your "
      "desktop's Accessibility settings, then restart Murmel)";
  const std::string im_off =
      "No key events reach Murmel, so holding Right Ctrl does nothing. Key events reach Murmel from the X server: no "
      "settings panel switches them. Restart Murmel once the X server runs.";
  const Case cases[] = {
      {"all fine", true, MicAuth::Authorized, GrantState::Authorized, GrantState::Authorized, ctx(),
       "All critical permissions look good for Murmel.", true},
      {"model missing", true, MicAuth::Authorized, GrantState::Authorized, GrantState::Unknown, ctx(false),
       "Speech model needed", false},
      {"accessibility off", false, MicAuth::Authorized, GrantState::Authorized, GrantState::Unknown, ctx(), ax_off,
       true},
      {"accessibility off, input monitoring denied", false, MicAuth::Authorized, GrantState::Denied,
       GrantState::Unknown, ctx(), ax_off + " · " + im_off, true},
      {"no input device", true, MicAuth::Authorized, GrantState::Authorized, GrantState::Unknown, ctx(true, false),
       "The sound server has no microphone — none is plugged in, or only the speakers' monitor is offered. Plug one "
       "in, or choose one as the input in your desktop's Sound settings (or in pavucontrol).",
       false},
      {"no sound server", true, MicAuth::NoServer, GrantState::Authorized, GrantState::Unknown, ctx(),
       "No sound server answers, so Murmel has nothing to record from. Start PipeWire's pulse server or PulseAudio "
       "(systemctl --user start pipewire-pulse, or pulseaudio --start), then try again.",
       false},
      {"busy device", true, MicAuth::Busy, GrantState::Authorized, GrantState::Unknown, ctx(),
       "The microphone is busy — another program holds the device. Close that program, or choose another input in "
       "your desktop's Sound settings (or in pavucontrol), then try again.",
       false},
      // A source that gave silence still records: the take may go on, with the advice.
      {"silent source", true, MicAuth::Silent, GrantState::Authorized, GrantState::Unknown, ctx(),
       "The microphone gave only silence on the last take — it may be muted or turned all the way down. Unmute it or "
       "raise its level in your desktop's Sound settings (or in pavucontrol), then try again.",
       true},
  };
  for (const auto& c : cases) {
    const auto r = permissions::build_report_with_grants(c.ax, c.mic, c.im, c.audio, c.c);
    EXPECT_EQ(r.summary, c.summary) << c.what;
    EXPECT_EQ(r.all_critical_ok, c.ok) << c.what;
  }
  const auto r = permissions::build_report_with_grants(true, MicAuth::Restricted, GrantState::Authorized,
                                                       GrantState::Unknown, ctx());
  EXPECT_EQ(r.grants[0].status, GrantState::Denied);
  EXPECT_EQ(r.microphone_status, "restricted");
  EXPECT_NE(r.summary.find("restricted by a system policy"), std::string::npos);
  EXPECT_FALSE(r.microphone);
}

TEST(PermissionReport, RowsInOrderWithTheirPanes) {
  const auto r = permissions::build_report_with_grants(true, MicAuth::Authorized, GrantState::Authorized,
                                                       GrantState::Unknown, ctx(true, true, "Zodezo"));
  const auto j = permissions::to_json(r);
  ASSERT_EQ(j["grants"].size(), 4u);
  const std::pair<const char*, const char*> want[] = {{"microphone", "Microphone"},
                                                      {"accessibility", "Accessibility"},
                                                      {"input_monitoring", "InputMonitoring"},
                                                      {"audio_capture", "SystemAudio"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(j["grants"][i]["key"], want[i].first);
    EXPECT_EQ(j["grants"][i]["pane"], want[i].second);
  }
  EXPECT_EQ(j["grants"][0]["detail"], "The sound server offers a microphone to Zodezo.");
  EXPECT_EQ(j["grants"][2]["detail"], "Zodezo's key listener is accepted — hold Right Ctrl to dictate.");
  EXPECT_EQ(j["productName"], "Zodezo");
  EXPECT_EQ(j["asrDetail"], "Speech model on this computer — Murmel transcribes here, offline");
}

TEST(PermissionReport, InputMonitoringFromTheTapAndTheChecks) {
  using permissions::perm_probe::ProbeState;
  auto probe_with = [](bool ax, bool cg, GrantState hid) {
    return permissions::perm_probe::build_probe_report({MicAuth::Authorized, ax, cg, true, hid}, {}, std::nullopt, {});
  };
  // The tap has delivered edges while the check says denied.
  auto r = permissions::report_from_probe(probe_with(false, false, GrantState::Denied), true, GrantState::Unknown, ctx());
  EXPECT_EQ(r.input_monitoring, GrantState::Authorized);
  EXPECT_EQ(r.probe.listen_event.state, ProbeState::Granted);
  EXPECT_EQ(r.probe.listen_event.note, "the Right Ctrl listener is delivering, so key events reach Murmel");
  // Denied, accessibility on, tap silent: unknown, with the not-answered sentence.
  r = permissions::report_from_probe(probe_with(true, false, GrantState::Denied), false, GrantState::Unknown, ctx());
  EXPECT_EQ(r.input_monitoring, GrantState::Unknown);
  EXPECT_EQ(r.probe.listen_event.state, ProbeState::Unknown);
  EXPECT_EQ(r.grants[2].detail, "No key has reached Murmel yet — press Right Ctrl once to check.");
  // Another display name with input monitoring unknown: the may-not-reach sentence.
  r = permissions::report_from_probe(probe_with(true, false, GrantState::Denied), false, GrantState::Unknown,
                                     ctx(true, true, "Zodezo"));
  EXPECT_TRUE(r.grants[2].detail.ends_with("Until then the dictate chord works.")) << r.grants[2].detail;
}

TEST(PermissionReport, InputMonitoringAdvice) {
  EXPECT_TRUE(permissions::input_monitoring_row_detail(GrantState::Denied, "Murmel")
                  .ends_with("Restart Murmel once the X server runs."));
  EXPECT_EQ(permissions::input_monitoring_row_detail(GrantState::Authorized, "Murmel"),
            "Murmel's key listener is accepted — hold Right Ctrl to dictate.");
}

TEST(PermissionReport, SystemAudioState) {
  EXPECT_EQ(permissions::system_audio_state(0), GrantState::Unknown);
  EXPECT_EQ(permissions::system_audio_state(1), GrantState::Authorized);
  EXPECT_EQ(permissions::system_audio_state(2), GrantState::Denied);
  EXPECT_TRUE(permissions::audio_capture_detail(GrantState::Unknown, "Murmel").starts_with("System audio recording has not been tried yet."));
}

TEST(PermissionReport, FirstGrantedReportWritesTheLedger) {
  platform::FakePrivacyProbes fake;
  testkit::TempDir dir;
  permissions::perm_truth::LedgerStore ledger(dir / "permission-signature.json");
  fake.accessibility_on = false;
  fake.listen_on = false;
  auto r = permissions::report(fake, true, ledger);
  EXPECT_FALSE(std::filesystem::exists(dir / "permission-signature.json")) << "nothing granted, nothing written";
  EXPECT_EQ(r.failing_conditions.size(), 2u);
  fake.accessibility_on = true;
  r = permissions::report(fake, true, ledger);
  const auto back = permissions::perm_truth::ledger_from_text(testkit::read_text(dir / "permission-signature.json"));
  ASSERT_TRUE(back.accessibility);
  EXPECT_EQ(*back.accessibility, permissions::perm_truth::running_identity().signature);
  EXPECT_EQ(r.signing_authority, "unsigned");
  EXPECT_EQ(r.checked_bundle_path, permissions::perm_truth::running_identity().bundle_path);
  EXPECT_EQ(r.summary, "All critical permissions look good for Murmel.");
}

TEST(PrivacyPanes, WithoutASettingsProgramTheButtonSaysWhatToDo) {
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_EQ(permissions::settings_panel_text("Accessibility"), "");
  const auto opened = permissions::open_privacy_pane("Microphone");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Check that the sound server is running")) << opened.error();
  EXPECT_EQ(opened.error().find("System Settings"), std::string::npos);
}

TEST(PasteFailure, AdviceOnlyWithoutAccessibility) {
  EXPECT_EQ(permissions::paste_failure_detail(true, "kept"), "kept");
  EXPECT_TRUE(permissions::paste_failure_detail(false, "kept").starts_with("Accessibility is off for Murmel"));
}

}  // namespace
