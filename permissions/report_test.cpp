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
      "Accessibility OFF — enable for the Right Ctrl hold + auto-paste (desktop Accessibility settings → assistive "
      "technologies, then restart Murmel)";
  const std::string im_off =
      "Input Monitoring is off for Murmel, so holding Right Ctrl does nothing. Key events reach Murmel from the X server: no settings panel switches them. Restart Murmel once the X server runs.";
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
       "Microphone authorized, but no input device is attached — plug one in or pick one in your desktop's Sound "
       "settings.",
       false},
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
  EXPECT_EQ(j["grants"][0]["detail"], "Microphone authorized for Zodezo.");
  EXPECT_EQ(j["grants"][2]["detail"], "Input Monitoring is on for Zodezo — the Right Ctrl hold reaches it.");
  EXPECT_EQ(j["productName"], "Zodezo");
  EXPECT_EQ(j["asrDetail"], "Speech model downloaded — embedded engine ready");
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
  EXPECT_EQ(r.probe.listen_event.note, "the Right Ctrl listener is delivering, so Input Monitoring is not blocking Murmel");
  // Denied, accessibility on, tap silent: unknown, with the not-answered sentence.
  r = permissions::report_from_probe(probe_with(true, false, GrantState::Denied), false, GrantState::Unknown, ctx());
  EXPECT_EQ(r.input_monitoring, GrantState::Unknown);
  EXPECT_EQ(r.probe.listen_event.state, ProbeState::Unknown);
  EXPECT_EQ(r.grants[2].detail,
            "Input Monitoring has not been answered for Murmel. The Right Ctrl hold still works while Accessibility is on.");
  // Another display name with input monitoring unknown: the may-not-reach sentence.
  r = permissions::report_from_probe(probe_with(true, false, GrantState::Denied), false, GrantState::Unknown,
                                     ctx(true, true, "Zodezo"));
  EXPECT_TRUE(r.grants[2].detail.ends_with("Until then the dictate chord works.")) << r.grants[2].detail;
}

TEST(PermissionReport, InputMonitoringAdviceFromTheStoredRecord) {
  using Kind = permissions::tap_seam::TccRow::Kind;
  auto detail = [](GrantState s, permissions::tap_seam::TccRow row, const char* p = "Murmel") {
    return permissions::input_monitoring_row_detail(s, row, p);
  };
  EXPECT_TRUE(detail(GrantState::Denied, {Kind::Allowed, {}}).starts_with("Murmel is listed in Input Monitoring, but"));
  EXPECT_TRUE(detail(GrantState::Denied, {Kind::Unreadable, {}})
                  .ends_with("a grant from an older build looks the same as no grant from here."));
  EXPECT_NE(detail(GrantState::Denied, {Kind::Failed, "disk I/O"}).find("could not read the permission database (disk I/O)"),
            std::string::npos);
  EXPECT_EQ(detail(GrantState::Authorized, {Kind::Unreadable, {}}), "Input Monitoring is on — the Right Ctrl hold reaches Murmel.");
  EXPECT_EQ(permissions::tap_seam::listen_event_row("com.orvant.tamrel-zuzez").kind, Kind::NotAllowed)
      << "this desktop keeps no record, so nothing is listed";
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
