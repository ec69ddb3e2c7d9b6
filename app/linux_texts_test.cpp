// The texts a user reads on this desktop (the status line, the tray's tooltip, the copy
// card's message, the permission report and its advice) name Linux keys, places and
// programs only, and the push-to-talk key by the name the platform gives it.
#include <regex>

#include <gtest/gtest.h>

#include "app/settings_changes.h"
#include "app/wiring/pill_wiring.h"
#include "delivery/fake_insert_backend.h"
#include "dictation/app_status.h"
#include "dictation/take_rig.h"
#include "hotkeys/hotkeys.h"
#include "permissions/perm_truth.h"
#include "permissions/repair.h"
#include "permissions/report.h"
#include "ui/tray.h"

namespace {

using dictation::take::testing::TakeRig;
using permissions::GrantState;

// The first word of another system's keys, places or programs in `text`, if any.
std::optional<std::string> foreign_word(const std::string& text) {
  static const std::regex kForeign(
      R"(macOS|\bMac\b|System Settings|System Preferences|Privacy & Security|\bFinder\b|Activity Monitor|\bApple\b|)"
      R"(Keychain|\bDock\b|Spotlight|menu bar|menu-bar|\bfn\b|\bFN\b|\bGlobe\b|⌘|⌃|⌥|⇧|\bCmd\b|\bTCC\b)");
  std::smatch m;
  if (std::regex_search(text, m, kForeign)) return m.str();
  return std::nullopt;
}

void expect_linux(const std::vector<std::string>& texts, std::string_view where) {
  for (const auto& t : texts) {
    EXPECT_FALSE(t.empty()) << where;
    const auto hit = foreign_word(t);
    EXPECT_FALSE(hit) << where << ": \"" << hit.value_or("") << "\" in: " << t;
  }
}

TEST(LinuxTexts, TheScanCatchesTheOtherSystemsWords) {
  for (const char* t : {"Ready — hold fn⌃", "press ⌘V", "System Settings → Privacy", "isn't on this Mac yet",
                        "Quit it from Activity Monitor", "Murmel — hold fn to dictate"})
    EXPECT_TRUE(foreign_word(t)) << t;
  for (const char* t : {"Ready — hold Right Ctrl", "press Ctrl+V", "Ctrl+Super+J", "a function", "Macintosh HD"})
    EXPECT_FALSE(foreign_word(t)) << t;
}

TEST(LinuxTexts, StatusLinesNameThePushToTalkKey) {
  std::vector<std::string> texts;
  auto message = [&](const std::function<void(TakeRig&)>& arrange) {
    TakeRig rig;
    arrange(rig);
    const auto s = dictation::take::build_status(*rig.state, *rig.env);
    texts.push_back(s.message);
    if (s.secure_input_detail) texts.push_back(*s.secure_input_detail);
    return s.message;
  };
  EXPECT_EQ(message([](TakeRig&) {}), "Ready — hold Right Ctrl · double-tap hands-free");
  EXPECT_EQ(message([](TakeRig& r) { r.state->is_recording.set(true); }), "Recording… release Right Ctrl or click Stop");
  message([](TakeRig& r) { r.env->system.accessibility_trusted = [] { return false; }; });
  message([](TakeRig& r) {
    r.state->is_recording.set(true);
    r.state->hands_free.set(true);
  });
  message([](TakeRig& r) { r.state->secure_input.set({true, std::string("Terminal (pid 42)")}); });
  message([](TakeRig& r) { r.state->secure_input.set({true, std::nullopt}); });

  // The hotkey's own health lines, for every listener state and chord outcome.
  using S = hotkeys::FnTapStatus;
  using C = hotkeys::CarbonStatus;
  for (const auto& fn : {S{}, S::armed_no_delivery(), S::blocked("the desktop switched the key listener off"),
                         S::secure_input("Vault")})
    for (const auto& carbon : {C{}, C::registered(), C::failed("taken")})
      if (auto line = hotkeys::degraded_line(carbon, fn, false, "Ctrl+Alt+Super+Space")) texts.push_back(*line);
  expect_linux(texts, "status");

  TakeRig rig;
  const auto j = dictation::take::to_json(dictation::take::build_status(*rig.state, *rig.env));
  EXPECT_EQ(j["pttKey"], "Right Ctrl");
  EXPECT_EQ(j["holdLabel"], "Right Ctrl");
}

TEST(LinuxTexts, AnotherPushToTalkKeyIsNamedEverywhere) {
  testkit::ScopedEnv key("MURMEL_FN_KEYSYM", "F13");
  EXPECT_EQ(app::settings_changes::hotkey_label_for("fn_control"), "Ctrl+F13");
  EXPECT_EQ(app::settings_changes::hotkey_label_for("fn"), "F13");
  EXPECT_EQ(app::settings_changes::hotkey_label_for("both"), "F13 / Ctrl+F13");
  EXPECT_EQ(ui::tray_menu::initial_tooltip(), "Murmel — hold F13 to dictate");
  TakeRig rig;
  rig.state->settings.with(
      [](base::AppSettings& s) { s.hotkey_label = app::settings_changes::hotkey_label_for(s.ptt_binding); });
  const auto s = dictation::take::build_status(*rig.state, *rig.env);
  EXPECT_EQ(s.message, "Ready — hold Ctrl+F13 · double-tap hands-free");
  EXPECT_EQ(s.ptt_key, "F13");
  EXPECT_EQ(s.hold_labels["fn"], "F13");
}

TEST(LinuxTexts, TrayTooltips) {
  std::vector<std::string> texts{ui::tray_menu::initial_tooltip()};
  for (int bits = 0; bits < 16; ++bits)
    texts.push_back(app::pill_wiring::tray_tooltip(bits & 1, bits & 2, bits & 4, bits & 8));
  expect_linux(texts, "tray tooltip");
  EXPECT_EQ(ui::tray_menu::initial_tooltip(), "Murmel — hold Right Ctrl to dictate");
}

TEST(LinuxTexts, CopyCardMessages) {
  using delivery::paste::CopyCardReason;
  std::vector<std::string> texts;
  for (bool copy_fails : {false, true})
    for (auto reason : {CopyCardReason::NoPermission, CopyCardReason::NoReceipt, CopyCardReason::PasteFailed,
                        CopyCardReason::AxUnverified, CopyCardReason::TargetMoved, CopyCardReason::SecureField}) {
      delivery::paste::fakes::FakeBackend b;
      if (copy_fails) b.copy_error = "no clipboard";
      texts.push_back(delivery::paste::copy_card_with(b, "hello", reason, "").message);
    }
  delivery::paste::fakes::FakeBackend b;
  texts.push_back(delivery::paste::copy_only_with(b, "hello").message);
  expect_linux(texts, "copy card");
  EXPECT_EQ(texts[0], "Copied — press Ctrl+V. Repair to auto-insert.");
}

TEST(LinuxTexts, PermissionReportAndItsAdvice) {
  testkit::TempDir no_programs;
  testkit::ScopedEnv path("PATH", no_programs.path().c_str());  // no settings program: the advice in words
  using permissions::mic_auth::MicAuth;
  std::vector<std::string> texts;
  for (bool ax : {false, true})
    for (auto mic : {MicAuth::NotDetermined, MicAuth::Restricted, MicAuth::Denied, MicAuth::Authorized})
      for (auto im : {GrantState::Unknown, GrantState::Denied, GrantState::Authorized})
        for (auto audio : {GrantState::Unknown, GrantState::Denied, GrantState::Authorized})
          for (bool input_device : {false, true})
            for (const char* product : {"Murmel", "Zodezo"}) {
              permissions::Context ctx;
              ctx.model_ready = true;
              ctx.product = product;
              ctx.input_device = input_device;
              const auto r = permissions::build_report_with_grants(ax, mic, im, audio, ctx);
              texts.push_back(r.summary);
              for (const auto& g : r.grants) texts.push_back(g.detail);
            }
  for (auto im : {GrantState::Unknown, GrantState::Denied, GrantState::Authorized})
    texts.push_back(permissions::input_monitoring_row_detail(im, "Zodezo"));
  texts.push_back(permissions::paste_failure_detail(false, ""));
  texts.push_back(permissions::perm_truth::stale_grant_message("Accessibility", "0.9.2", "/opt/murmel/murmel"));
  for (const char* pane : {"Accessibility", "Microphone", "SystemAudio", "InputMonitoring"}) {
    const auto opened = permissions::open_privacy_pane(pane);
    ASSERT_FALSE(opened) << pane;
    texts.push_back(opened.error());
  }
  for (auto s : {permissions::perm_probe::Service::Accessibility, permissions::perm_probe::Service::ListenEvent,
                 permissions::perm_probe::Service::PostEvent, permissions::perm_probe::Service::Microphone})
    texts.push_back(permissions::perm_probe::repair(s).manual_steps);
  expect_linux(texts, "permission report");
}

}  // namespace
