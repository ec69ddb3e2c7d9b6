#include "permissions/perm_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/fake_privacy_probes.h"
#include "tests/testkit/testkit.h"

namespace {

using permissions::mic_auth::MicAuth;
using permissions::perm_probe::GrantState;
using permissions::perm_probe::ProbeState;
using permissions::perm_probe::RawAnswer;
using permissions::perm_probe::SigningSignature;

// Everything this test program stores goes to a scratch data root.
testkit::TempDir& scratch_root() {
  static testkit::TempDir dir;
  return dir;
}
const bool kScratch = [] {
  ::setenv("MURMEL_DATA_DIR", scratch_root().path().c_str(), 1);
  return true;
}();

const SigningSignature kTeam{"Developer ID Application: Orvant (TEAM1)", "bb22", "0.9.3"};
const SigningSignature kTeamOtherHash{"Developer ID Application: Orvant (TEAM1)", "aa11", "0.9.2"};
const SigningSignature kOtherTeam{"Developer ID Application: Someone (TEAM2)", "cc33", "0.9.1"};
const SigningSignature kAdhoc{"ad-hoc", "bb22", "0.9.3"};
const SigningSignature kAdhocOld{"ad-hoc", "aa11", "0.9.2"};

permissions::perm_probe::RawProbes raw(bool ax, bool cg, GrantState hid, bool post = true,
                                       MicAuth mic = MicAuth::Authorized) {
  return {mic, ax, cg, post, hid};
}

TEST(ProbeReport, InputMonitoringRowFromTheTwoListenAnswers) {
  struct Case {
    bool cg;
    GrantState hid;
    RawAnswer raw;
    ProbeState state;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {true, GrantState::Denied, RawAnswer::Granted, ProbeState::Granted,
       "CGPreflightListenEventAccess = true, IOHIDCheckAccess = denied — the two disagree"},
      {false, GrantState::Unknown, RawAnswer::NotDetermined, ProbeState::NotDetermined, std::nullopt},
      {false, GrantState::Authorized, RawAnswer::Granted, ProbeState::Granted,
       "CGPreflightListenEventAccess = false, IOHIDCheckAccess = authorized — the two disagree"},
      {false, GrantState::Denied, RawAnswer::Denied, ProbeState::Denied, std::nullopt},
      {true, GrantState::Authorized, RawAnswer::Granted, ProbeState::Granted, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = permissions::perm_probe::build_probe_report(raw(true, c.cg, c.hid), {}, std::nullopt, kTeam);
    EXPECT_EQ(r.listen_event.raw, c.raw);
    EXPECT_EQ(r.listen_event.state, c.state);
    EXPECT_EQ(r.listen_event.note, c.note);
    EXPECT_EQ(r.listen_event_disagree, c.note.has_value());
  }
}

TEST(ProbeReport, StaleIdentityFromTheLedgerAndThePreviousLaunch) {
  struct Case {
    const char* what;
    SigningSignature remembered, running;
    ProbeState want;
  };
  const Case cases[] = {
      {"another authority", kOtherTeam, kTeam, ProbeState::StaleIdentity},
      {"same team authority, other cdhash", kTeamOtherHash, kTeam, ProbeState::Denied},
      {"ad-hoc, other cdhash", kAdhocOld, kAdhoc, ProbeState::StaleIdentity},
      {"same signature", kTeam, kTeam, ProbeState::Denied},
  };
  for (const auto& c : cases) {
    permissions::perm_probe::TrustLedger ledger{c.remembered, c.remembered};
    const auto r = permissions::perm_probe::build_probe_report(raw(false, false, GrantState::Denied), ledger,
                                                               std::nullopt, c.running);
    EXPECT_EQ(r.accessibility.state, c.want) << c.what;
    EXPECT_EQ(r.listen_event.state, c.want) << c.what;
    EXPECT_EQ(r.accessibility.raw, RawAnswer::Denied);
  }
  // Posting and the microphone have no ledger entry: only a changed authority makes them stale.
  auto r = permissions::perm_probe::build_probe_report(
      raw(true, true, GrantState::Authorized, false, MicAuth::Restricted), {}, std::nullopt, kTeam);
  EXPECT_EQ(r.post_event.state, ProbeState::Denied);
  EXPECT_EQ(r.microphone.raw, RawAnswer::Denied);
  EXPECT_EQ(r.microphone.state, ProbeState::Denied);
  r = permissions::perm_probe::build_probe_report(raw(true, true, GrantState::Authorized, false, MicAuth::Restricted),
                                                  {}, kOtherTeam, kTeam);
  EXPECT_TRUE(r.signature_changed);
  EXPECT_EQ(r.post_event.state, ProbeState::StaleIdentity);
  EXPECT_EQ(r.microphone.state, ProbeState::StaleIdentity);
  r = permissions::perm_probe::build_probe_report(raw(true, true, GrantState::Authorized), {}, kTeamOtherHash, kTeam);
  EXPECT_FALSE(r.signature_changed) << "same authority, another cdhash";
}

TEST(ProbeReport, JsonKeysAndWords) {
  const auto r =
      permissions::perm_probe::build_probe_report(raw(true, true, GrantState::Denied), {}, std::nullopt, kTeam);
  const auto j = permissions::perm_probe::to_json(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accessibility", "listenEvent", "postEvent", "microphone", "listenEventCg",
                                            "listenEventHid", "listenEventDisagree", "signatureChanged",
                                            "devHostAttributed"}));
  EXPECT_EQ(j["listenEvent"]["label"], "Hold key");
  EXPECT_EQ(j["listenEvent"]["api"],
            "The key listener (the X server's raw key events, the desktop portal's shortcuts or the compositor's "
            "bindings)");
  EXPECT_EQ(j["listenEventHid"], "denied");
  EXPECT_TRUE(j["accessibility"]["note"].is_null());
}

TEST(Identity, TeamIdentifiersAndBundles) {
  EXPECT_EQ(permissions::perm_probe::team_identifier("Developer ID Application: Orvant (TEAM1)  "), "TEAM1");
  EXPECT_EQ(permissions::perm_probe::team_identifier("Name (a) (TEAM1)"), "TEAM1");
  for (const char* none : {"ad-hoc", "unsigned", "Name ()", "Name )", ""})
    EXPECT_EQ(permissions::perm_probe::team_identifier(none), std::nullopt) << none;
  EXPECT_TRUE(permissions::perm_probe::exe_inside_app_bundle("/Applications/Murmel.app/Contents/MacOS/murmel"));
  EXPECT_FALSE(permissions::perm_probe::exe_inside_app_bundle("/Applications/.app/Contents/MacOS/murmel"));
  EXPECT_FALSE(permissions::perm_probe::exe_inside_app_bundle("/work/build/murmel"));
  EXPECT_FALSE(permissions::perm_probe::exe_inside_app_bundle("Murmel.app/Contents/MacOS/"));
  const std::string exe = "/Applications/Murmel.app/Contents/MacOS/murmel";
  EXPECT_TRUE(permissions::perm_probe::running_as_bundle(exe, "com.x", kTeam));
  EXPECT_FALSE(permissions::perm_probe::running_as_bundle(exe, "com.x", kAdhoc));
  EXPECT_FALSE(permissions::perm_probe::running_as_bundle(exe, "  ", kTeam));
  EXPECT_FALSE(permissions::perm_probe::running_as_bundle("/work/build/murmel", "com.x", kTeam));
  EXPECT_TRUE(permissions::perm_probe::this_process_runs_as_bundle()) << "grants on this desktop belong to the session";
}

TEST(ProbeAll, ReadsTheFakeDesktopFresh) {
  platform::FakePrivacyProbes fake;
  testkit::TempDir dir;
  permissions::perm_truth::LedgerStore ledger(dir / "l.json");
  auto r = permissions::perm_probe::probe_all(fake, ledger);
  EXPECT_EQ(r.accessibility.state, ProbeState::Granted);
  EXPECT_EQ(r.listen_event.state, ProbeState::Granted);
  EXPECT_FALSE(r.listen_event.note) << "one answer for both listen checks";
  EXPECT_EQ(r.microphone.state, ProbeState::Granted);
  fake.grant_all(false);
  r = permissions::perm_probe::probe_all(fake, ledger);
  EXPECT_EQ(r.accessibility.state, ProbeState::Denied);
  EXPECT_EQ(r.listen_event.raw, RawAnswer::Denied);
  EXPECT_EQ(r.post_event.state, ProbeState::Denied);
  EXPECT_EQ(r.mic, MicAuth::Denied);
  EXPECT_FALSE(r.dev_host_attributed);
}

TEST(PreviousRun, TheStoredSignatureIsReadThenReplacedAtomically) {
  testkit::TempDir dir;
  const auto file = dir / "last-run-signature.json";
  EXPECT_EQ(permissions::perm_probe::swap_run_signature(file, kTeam), std::nullopt);
  EXPECT_EQ(permissions::perm_probe::swap_run_signature(file, kOtherTeam), kTeam);
  EXPECT_EQ(permissions::perm_truth::signature_from_json(nlohmann::json::parse(testkit::read_text(file))), kOtherTeam);
  testkit::write_text(file, "{\"authority\":\"a\",\"cdhash\":\"\",\"version\":\"\"} trailing");
  EXPECT_EQ(permissions::perm_probe::swap_run_signature(file, kTeam), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "last-run-signature.json.tmp"));
}

TEST(ServiceParse, Spellings) {
  EXPECT_EQ(permissions::perm_probe::parse_service("Input_Monitoring "), permissions::perm_probe::Service::ListenEvent);
  EXPECT_EQ(permissions::perm_probe::parse_service("LISTENEVENT"), permissions::perm_probe::Service::ListenEvent);
  EXPECT_EQ(permissions::perm_probe::parse_service(" PostEvent"), permissions::perm_probe::Service::PostEvent);
  EXPECT_EQ(permissions::perm_probe::parse_service("input-monitoring"), std::nullopt);
  EXPECT_EQ(permissions::perm_probe::parse_service(""), std::nullopt);
}

}  // namespace
