#include "hotkeys/binding_table.h"

#include <gtest/gtest.h>

#include <tuple>

#include "tests/testkit/testkit.h"

namespace hotkeys::hotkey_table {
namespace {

using S = BindingStatus::State;
using hotkeys::FnTapStatus;

TableInputs inputs() {
  TableInputs in;
  in.hotkey_label = "Right Ctrl";
  in.dictate_label = "Ctrl+Alt+Super+Space";
  in.cancel_label = "esc";
  in.meeting_label = "Ctrl+Super+M";
  in.dictate_status = RegistrationStatus::registered();
  in.meeting_status = RegistrationStatus::registered();
  return in;
}

TEST(BindingTable, StaleGrantFallsBackToTheDictateChord) {
  auto in = inputs();
  in.fn_tap = FnTapStatus::blocked("something else");
  in.input_monitoring = true;
  in.notes = {{BindingAction::DictateHold, *shortcuts::validate::ptt_self_overlap("fn_or_fn_control")}};
  const auto rows = binding_table(in);
  ASSERT_EQ(rows.size(), 8u);
  for (int i : {0, 1}) {
    EXPECT_EQ(rows[i].status.state, S::StaleGrant);
    EXPECT_EQ(rows[i].chip, "The key listener stopped — restart Murmel if the key stays dead");
    EXPECT_EQ(rows[i].live_key, "Ctrl+Alt+Super+Space");
    EXPECT_TRUE(rows[i].fallback);
  }
  EXPECT_EQ(rows[0].note, "Right Ctrl is the push-to-talk key itself — both would fire on one press");
  EXPECT_EQ(rows[1].key, "double-tap Right Ctrl");
  EXPECT_EQ(rows[1].note, std::nullopt);
  const auto report = bindings_report(rows);
  EXPECT_EQ(report["liveDictateKey"], "Ctrl+Alt+Super+Space");
  EXPECT_EQ(report["rows"][0].dump(),
            R"j({"action":"dictate_hold","title":"Dictate (hold)","key":"Right Ctrl","status":{"state":"stale_grant"},)j"
            R"j("chip":"The key listener stopped — restart Murmel if the key stays dead","liveKey":"Ctrl+Alt+Super+Space","fallback":true,)j"
            R"j("note":"Right Ctrl is the push-to-talk key itself — both would fire on one press"})j");
}

TEST(BindingTable, FnRowStatusFromTapAndGrant) {
  struct Case {
    FnTapStatus fn;
    bool im;
    BindingStatus want;
  };
  // Without the listen grant a silent listener cannot be checked against any record.
  const Case cases[] = {
      {FnTapStatus{}, true, {S::NotStarted, {}}},
      {FnTapStatus::delivering(), false, {S::Works, {}}},
      {FnTapStatus::secure_input("Vault"), true, {S::SecureInput, "Vault"}},
      {FnTapStatus::armed_no_delivery(), true, {S::Ready, {}}},
      {FnTapStatus::armed_no_delivery(), false, {S::NeedsInputMonitoringUnverified, {}}},
      {FnTapStatus::blocked("the desktop switched the key listener off — re-arming"), true, {S::Paused, {}}},
      {FnTapStatus::blocked("something else"), true, {S::StaleGrant, {}}},
      {FnTapStatus::blocked("something else"), false, {S::NeedsInputMonitoringUnverified, {}}},
  };
  for (const auto& c : cases) {
    auto in = inputs();
    in.fn_tap = c.fn;
    in.input_monitoring = c.im;
    EXPECT_EQ(fn_binding_status(in), c.want) << c.fn.debug_text();
  }
  EXPECT_EQ(BindingStatus(S::GrantCheckFailed, "x").chip(),
            "Key check failed (x) — restart Murmel if the key does nothing");
  // Off the X server, the key comes through the desktop: until it arrives nothing can
  // tell whether it is bound, and the row says where it is set.
  for (auto [keys, detail, chip] :
       {std::tuple{platform::KeyMechanism::CommandLine, "bindings",
                   "Bind it in your desktop's keyboard shortcuts to run murmel --ptt press / release (the lines are "
                   "below), then press it once"},
        std::tuple{platform::KeyMechanism::PortalShortcuts, "portal",
                   "Bound through the desktop portal — no key has arrived yet, press it once"}}) {
    auto in = inputs();
    in.keys = keys;
    in.fn_tap = FnTapStatus::armed_no_delivery();
    EXPECT_EQ(fn_binding_status(in), (BindingStatus{S::AwaitingDesktop, detail}));
    EXPECT_EQ(fn_binding_status(in).chip(), chip);
    in.fn_tap = FnTapStatus::delivering();
    EXPECT_EQ(fn_binding_status(in).state, S::Works);
  }
}

TEST(BindingTable, ChordRowsFollowTheirRegistrations) {
  auto in = inputs();
  in.fn_tap = FnTapStatus::delivering();
  in.meeting_status = RegistrationStatus::failed("R");
  in.extras = {{BindingAction::HandsFreeToggle, "Ctrl+Super+H", RegistrationStatus::failed("BadAccess")},
               {BindingAction::CopyLast, "Ctrl+Super+C", RegistrationStatus::registered()}};
  const auto rows = binding_table(in);
  EXPECT_EQ(rows[0].live_key, "Right Ctrl");
  EXPECT_FALSE(rows[0].fallback);
  EXPECT_EQ(rows[3].chip, "Active during a take");
  EXPECT_EQ(rows[3].live_key, "esc");
  EXPECT_EQ(rows[4].chip, "Conflict: R");
  EXPECT_EQ(rows[4].live_key, std::nullopt);
  EXPECT_EQ(rows[5].status, (BindingStatus{S::Conflict, "BadAccess"}));
  EXPECT_EQ(rows[6].live_key, "Ctrl+Super+C");
  EXPECT_EQ(rows[7].key, "Ctrl+Super+J");  // no entry: the default, not started
  EXPECT_EQ(rows[7].status.state, S::NotStarted);
  const std::string dump = debug_dump(rows);
  EXPECT_TRUE(dump.starts_with("ACTION             KEY                  STATUS                               LIVE KEY\n"))
      << dump;
  EXPECT_NE(dump.find("Record meeting     Ctrl+Super+M         Conflict: R                          — none —\n"),
            std::string::npos)
      << dump;
}

// Where the desktop binds the keys, a registered key works only once the desktop says it
// bound it; one it left out, or has not answered for yet, says so and offers no live key.
TEST(BindingTable, KeysTheDesktopBindsWorkOnlyOnceItSaysSo) {
  using platform::DesktopBinding;
  auto in = inputs();
  in.fn_tap = FnTapStatus::delivering();
  in.extras = {{BindingAction::CopyLast, "Ctrl+Super+C", RegistrationStatus::registered()},
               {BindingAction::OpenScratchpad, "Ctrl+Super+J", RegistrationStatus::failed("BadAccess")}};
  in.desktop = {{BindingAction::DictateHold, DesktopBinding::Bound},
                {BindingAction::DictateToggle, DesktopBinding::NotBound},
                {BindingAction::RecordMeeting, DesktopBinding::Waiting},
                {BindingAction::CopyLast, DesktopBinding::NotAsked},
                {BindingAction::OpenScratchpad, DesktopBinding::NotBound}};
  const auto rows = binding_table(in);
  EXPECT_EQ(rows[0].chip, "Works");
  EXPECT_EQ(rows[0].live_key, "Right Ctrl");
  EXPECT_EQ(rows[2].status.state, S::NotBoundByDesktop);
  EXPECT_EQ(rows[2].chip, "Not bound by the desktop");
  EXPECT_EQ(rows[2].live_key, std::nullopt);
  EXPECT_EQ(rows[4].status.state, S::WaitingForDesktop);
  EXPECT_EQ(rows[4].live_key, std::nullopt);
  EXPECT_EQ(rows[6].chip, "Works");
  // A key that failed to register keeps its own reason.
  EXPECT_EQ(rows[7].status, (BindingStatus{S::Conflict, "BadAccess"}));
  EXPECT_EQ(to_json(rows[2].status).at("state"), "not_bound_by_desktop");

  // The push-to-talk key the desktop registered without a key: no listen grant is asked
  // for, and the dictate chord that is bound stays the live fallback.
  in.fn_tap = FnTapStatus::armed_no_delivery();
  in.input_monitoring = false;
  in.desktop = {{BindingAction::DictateHold, DesktopBinding::NotBound}};
  const auto ptt = binding_table(in);
  EXPECT_EQ(ptt[0].chip, "Not bound by the desktop");
  EXPECT_EQ(ptt[0].live_key, "Ctrl+Alt+Super+Space");
  EXPECT_TRUE(ptt[0].fallback);
}

TEST(BindingTable, PushToTalkOverlapNotes) {
  EXPECT_EQ(shortcuts::validate::ptt_self_overlap("both"),
            "Right Ctrl is the push-to-talk key itself — both would fire on one press");
  {
    // A push-to-talk key that is not a Ctrl key: the two holds are two chords.
    testkit::ScopedEnv key("MURMEL_FN_KEYSYM", "F13");
    EXPECT_EQ(shortcuts::validate::ptt_self_overlap("both"),
              "Ctrl+F13 overlaps F13: holding Ctrl+F13 also holds F13, so the F13 hold arms first");
  }
  EXPECT_EQ(shortcuts::validate::ptt_self_overlap("fn"), std::nullopt);
  EXPECT_EQ(shortcuts::validate::ptt_self_overlap("globe"), std::nullopt);
  using shortcuts::validate::Key;
  const std::vector<Key> fn{{Key::Kind::Fn, Key::Side::Left, {}}};
  const std::vector<Key> fn_twice{{Key::Kind::Fn, Key::Side::Right, {}}, {Key::Kind::Fn, Key::Side::Left, {}}};
  auto o = shortcuts::validate::overlap_with_ptt(fn, fn_twice);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, shortcuts::validate::Overlap::Kind::Same);
  EXPECT_FALSE(shortcuts::validate::overlap_with_ptt({}, fn));
}

}  // namespace
}  // namespace hotkeys::hotkey_table
