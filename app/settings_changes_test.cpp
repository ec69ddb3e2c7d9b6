#include "app/settings_changes.h"

#include <gtest/gtest.h>

#include <set>

#include "app/settings_file.h"
#include "base/logging.h"
#include "platform/key_names.h"
#include "tests/testkit/recording_emitter.h"
#include "tests/testkit/testkit.h"

namespace app::settings_changes {
namespace {

using base::AppSettings;
using base::ChordSetting;
using hotkeys::hotkey_table::BindingAction;

ChordSetting ctrl_cmd(std::string code) { return ChordSetting{std::move(code), true, false, true, false}; }

// The global-shortcut facility: a set of registered chords, some of which another
// program already holds.
struct FakeShortcuts {
  std::set<std::string> registered;
  std::set<std::string> taken;
  int register_calls = 0;

  static std::string key(const hotkeys::hotkey_table::Chord& c) {
    return hotkeys::chord_label(c.mods.ctrl, c.mods.alt, c.mods.shift, c.mods.cmd, c.key);
  }
  hotkeys::hotkey_table::ShortcutOps ops() {
    return {[this](const hotkeys::hotkey_table::Chord& c) { return registered.contains(key(c)); },
            [this](const hotkeys::hotkey_table::Chord& c) -> std::expected<void, std::string> {
              ++register_calls;
              if (taken.contains(key(c))) return std::unexpected(std::string("X11 grab refused: chord already taken"));
              registered.insert(key(c));
              return {};
            },
            [this](const hotkeys::hotkey_table::Chord& c) -> std::expected<void, std::string> {
              registered.erase(key(c));
              return {};
            }};
  }
};

class SettingsChangesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The chord slots are process-wide: start every test from the defaults.
    for (auto action : {BindingAction::RecordMeeting, BindingAction::Cancel, BindingAction::HandsFreeToggle,
                        BindingAction::CopyLast, BindingAction::OpenScratchpad}) {
      auto d = hotkeys::hotkey_table::default_chord(action);
      hotkeys::hotkey_table::set_active_chord(action, d.chord, d.label);
      if (action != BindingAction::Cancel) shortcuts.registered.insert(d.label);
    }
    ASSERT_TRUE(app::write_settings_file(file(), state.settings.get()));
    hooks.persist = [this](const AppSettings& s) -> std::expected<void, std::string> {
      if (persist_fails) return std::unexpected(std::string("disk full"));
      return app::write_settings_file(file(), s);
    };
    hooks.shortcuts = shortcuts.ops();
    hooks.rebind_dictate = [this](const hotkeys::hotkey_table::LabeledChord& c) -> std::expected<void, std::string> {
      dictate_binds.push_back(c.label);
      if (c.label == dictate_refused) return std::unexpected(std::string("chord already taken"));
      return {};
    };
    hooks.set_meeting_accelerator = [this](const std::string& a) -> std::expected<void, std::string> {
      accelerator = a;
      return {};
    };
    hooks.emitter = &pages;
    hooks.place_pill = [this](PillPosition p) { placed = p; };
    hooks.show_pill = [this]() -> std::expected<void, std::string> {
      ++shown;
      if (pill_fails) return std::unexpected(std::string("no panel"));
      return {};
    };
    hooks.hide_pill = [this] { ++hidden; };
    hooks.set_ptt_binding = [this](PttBinding b) { ptt = b; };
    hooks.set_command_binding = [this](CommandBinding b) { command = b; };
  }

  std::filesystem::path file() const { return dir / "settings.json"; }
  std::string file_text() const { return testkit::read_text(file()); }

  testkit::TempDir dir;
  app::AppState state{app::AppStateInit{}};
  FakeShortcuts shortcuts;
  testkit::events::RecordingEmitter pages;
  Hooks hooks;
  bool persist_fails = false;
  bool pill_fails = false;
  std::string dictate_refused;
  std::vector<std::string> dictate_binds;
  std::string accelerator;
  std::optional<PillPosition> placed;
  int shown = 0, hidden = 0;
  std::optional<PttBinding> ptt;
  std::optional<CommandBinding> command;
};

TEST_F(SettingsChangesTest, SavingTheUnchangedRecordTouchesNoChordButReappliesEverythingElse) {
  AppSettings same = state.settings.get();
  std::filesystem::remove(file());
  ASSERT_TRUE(save_settings(state, same, hooks));
  EXPECT_EQ(shortcuts.register_calls, 0);
  EXPECT_TRUE(dictate_binds.empty());
  EXPECT_TRUE(std::filesystem::exists(file()));  // rewritten
  EXPECT_EQ(pages.named("settings").size(), 1u);
  EXPECT_EQ(placed, PillPosition::Bottom);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(ptt, PttBinding::FnControl);
  EXPECT_EQ(command, CommandBinding::Command);
}

TEST_F(SettingsChangesTest, ValuesThePageCannotChangeAreCarriedOver) {
  state.settings.with([](AppSettings& s) {
    s.dictation_proven = true;
    s.legacy_json_migrated = true;
  });
  AppSettings next = state.settings.get();
  next.dictation_proven = false;
  next.legacy_json_migrated = false;
  next.cleanup_level = "high";
  next.cleanup_level_set_by_user = false;
  next.ptt_binding = "globe";
  next.hotkey_label = "anything";
  ASSERT_TRUE(save_settings(state, next, hooks));
  const AppSettings now = state.settings.get();
  EXPECT_TRUE(now.dictation_proven);
  EXPECT_TRUE(now.legacy_json_migrated);
  EXPECT_TRUE(now.cleanup_level_set_by_user);
  EXPECT_EQ(now.hotkey_label, "Right Ctrl");  // "globe" is labelled like the default ...
  EXPECT_EQ(ptt, PttBinding::Fn);      // ... but holds fn alone
  EXPECT_EQ(app::load_settings(file()), now);
}

// A key pressed on the Shortcut tab becomes the hold key: held alone or with Ctrl as it
// was pressed, labelled by its Linux name, checked against the chords, and read by the
// listeners at once; a refused key changes nothing.
TEST_F(SettingsChangesTest, APressedKeyBecomesTheHoldKeyAfterItsChecks) {
  testkit::ScopedEnv no_override("MURMEL_FN_KEYSYM", nullptr);
  const auto generation = platform::keys::ptt_keysym_generation();
  auto f9 = with_pressed_hold_key(state.settings.get(), "F9", "F9", false);
  ASSERT_TRUE(f9) << f9.error();
  ASSERT_TRUE(save_settings(state, *f9, hooks));
  EXPECT_EQ(state.settings.get().hold_key, "F9");
  EXPECT_EQ(state.settings.get().hotkey_label, "F9");
  EXPECT_EQ(ptt, PttBinding::Fn);
  EXPECT_EQ(platform::keys::ptt_keysym(), "F9");
  EXPECT_GT(platform::keys::ptt_keysym_generation(), generation);
  EXPECT_EQ(app::load_settings(file()).hold_key, "F9");

  // With Ctrl held it is held with Ctrl; Right Alt on an AltGr layout is its AltGr name.
  auto ctrl_f9 = with_pressed_hold_key(state.settings.get(), "F9", "F9", true);
  ASSERT_TRUE(save_settings(state, *ctrl_f9, hooks));
  EXPECT_EQ(state.settings.get().hotkey_label, "Ctrl+F9");
  auto altgr = with_pressed_hold_key(state.settings.get(), "AltRight", "AltGraph", false);
  EXPECT_EQ(altgr->hold_key, "ISO_Level3_Shift");
  EXPECT_EQ(altgr->ptt_binding, "fn");

  // Refused: a key that types, and a key whose hold presses a chord.
  const std::string before = file_text();
  auto letter = with_pressed_hold_key(state.settings.get(), "KeyQ", "q", false);
  const auto typed = save_settings(state, *letter, hooks);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().code, "refused");
  EXPECT_TRUE(typed.error().message.starts_with("Q types or acts in the app you are writing in")) << typed.error().message;
  AppSettings clash = state.settings.get();
  clash.copy_last_chord = base::ChordSetting{"F9", true, false, false, false};
  const auto pressed = save_settings(state, clash, hooks);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().message,
            "Holding Ctrl+F9 would also press Ctrl+F9, the Copy last transcript chord — pick another hold key, or "
            "change that chord first");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(platform::keys::ptt_keysym(), "F9");
  EXPECT_FALSE(with_pressed_hold_key(state.settings.get(), "NoSuchCode", "", false));

  // Back to the default: an empty choice.
  AppSettings none = state.settings.get();
  none.hold_key.clear();
  ASSERT_TRUE(save_settings(state, none, hooks));
  EXPECT_EQ(platform::keys::ptt_keysym(), platform::keys::effective_keysym(""));
}

TEST_F(SettingsChangesTest, OneChordForTwoActionsIsRefusedAndNothingChanges) {
  const std::string before = file_text();
  AppSettings next = state.settings.get();
  next.meeting_chord = ctrl_cmd("KeyK");
  next.scratchpad_chord = ctrl_cmd("KeyK");
  auto r = save_settings(state, next, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json(),
            (nlohmann::json{{"code", "refused"},
                            {"message", "Ctrl+Super+K would be both Record meeting and Open Scratchpad — pick a different chord for "
                                        "one of them"}}));
  EXPECT_EQ(r.error().to_json().dump().find("\"code\""), 1u);  // "code" comes first
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(state.settings.get(), AppSettings{});
  EXPECT_EQ(shortcuts.register_calls, 0);
}

TEST_F(SettingsChangesTest, AChordAnotherProgramHoldsRollsBackChordsFileAndRecord) {
  const std::string before = file_text();
  const auto registered_before = shortcuts.registered;
  shortcuts.taken = {"Ctrl+Super+L"};
  AppSettings next = state.settings.get();
  next.meeting_chord = ctrl_cmd("KeyP");      // swapped first ...
  next.scratchpad_chord = ctrl_cmd("KeyL");   // ... then this one fails
  next.earcons = true;
  auto r = save_settings(state, next, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), dispatcher::CommandError::refused(
                           "Ctrl+Super+L is already used by another app or the desktop — pick another chord"));
  EXPECT_EQ(hotkeys::hotkey_table::active_chord(BindingAction::RecordMeeting).label, "Ctrl+Super+M");
  EXPECT_EQ(hotkeys::hotkey_table::active_chord(BindingAction::OpenScratchpad).label, "Ctrl+Super+J");
  EXPECT_EQ(shortcuts.registered, registered_before);
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(state.settings.get(), AppSettings{});
  EXPECT_TRUE(pages.named("settings").empty());
}

TEST_F(SettingsChangesTest, AFailedDictateRebindRollsBackAndRebindsTheOldChord) {
  dictate_refused = "Ctrl+Alt+Super+K";
  AppSettings next = state.settings.get();
  next.dictate_toggle = ChordSetting{"KeyK", true, true, true, false};
  auto r = save_settings(state, next, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "refused");
  // Only the failed bind happened: nothing had been re-bound to undo.
  EXPECT_EQ(dictate_binds, (std::vector<std::string>{"Ctrl+Alt+Super+K"}));
  EXPECT_EQ(state.settings.get(), AppSettings{});
}

TEST_F(SettingsChangesTest, OtherRegistrationFailuresAreCommandFailures) {
  hooks.shortcuts.register_chord = [](const hotkeys::hotkey_table::Chord&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no display"));
  };
  AppSettings next = state.settings.get();
  next.copy_last_chord = ctrl_cmd("KeyY");
  EXPECT_EQ(save_settings(state, next, hooks).error(),
            dispatcher::CommandError::failed("Ctrl+Super+Y could not be registered: no display"));
}

TEST_F(SettingsChangesTest, MeetingChordBackToDefaultRegistersItAndResetsTheTrayAccelerator) {
  state.settings.with([](AppSettings& s) { s.meeting_chord = ctrl_cmd("KeyP"); });
  hotkeys::hotkey_table::set_active_chord(BindingAction::RecordMeeting,
                                          hotkeys::hotkey_table::shortcut_of(ctrl_cmd("KeyP")), "Ctrl+Super+P");
  shortcuts.registered = {"Ctrl+Super+P"};
  AppSettings next = state.settings.get();
  next.meeting_chord.reset();
  ASSERT_TRUE(save_settings(state, next, hooks));
  EXPECT_TRUE(shortcuts.registered.contains("Ctrl+Super+M"));
  EXPECT_FALSE(shortcuts.registered.contains("Ctrl+Super+P"));
  EXPECT_EQ(hotkeys::hotkey_table::active_chord(BindingAction::RecordMeeting).label, "Ctrl+Super+M");
  EXPECT_EQ(hotkeys::hotkey_table::meeting_status(), hotkeys::hotkey_table::RegistrationStatus::registered());
  EXPECT_EQ(accelerator, "Ctrl+Super+M");
}

TEST_F(SettingsChangesTest, RefusalsBeforeSavingLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> change;
    bool recording;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"reserved dictate", [](AppSettings& s) { s.dictate_toggle = ChordSetting{"Space", false, false, true}; }, false,
       "Super+Space is the desktop's search — pick another chord"},
      {"dictate is another shortcut", [](AppSettings& s) { s.dictate_toggle = ctrl_cmd("KeyV"); }, false,
       "Ctrl+Super+V is already a Murmel shortcut (paste_last) — pick another chord"},
      {"invalid copy-last", [](AppSettings& s) { s.copy_last_chord = ChordSetting{"KeyK", true, true, true}; }, false,
       "Ctrl+Alt+Super+K is 4 keys — a shortcut is at most 3"},
      {"cancel while recording", [](AppSettings& s) { s.cancel_chord = ChordSetting{"F13"}; }, true,
       "finish the current take, then change the cancel key"},
  };
  const std::string before = file_text();
  for (const auto& c : cases) {
    state.is_recording.set(c.recording);
    AppSettings next = state.settings.get();
    c.change(next);
    auto r = save_settings(state, next, hooks);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_json(), dispatcher::CommandError::refused(c.message).to_json()) << c.name;
    EXPECT_EQ(file_text(), before) << c.name;
  }
  EXPECT_EQ(shortcuts.register_calls, 0);
}

TEST_F(SettingsChangesTest, AFileThatCannotBeWrittenChangesNothing) {
  persist_fails = true;
  AppSettings next = state.settings.get();
  next.earcons = true;
  EXPECT_EQ(save_settings(state, next, hooks).error(), dispatcher::CommandError::failed("disk full"));
  EXPECT_EQ(state.settings.get(), AppSettings{});
}

TEST_F(SettingsChangesTest, APillThatCannotBeShownDoesNotFailSavedSettings) {
  pill_fails = true;
  base::logging::ScopedCapture cap;
  AppSettings next = state.settings.get();
  next.earcons = true;
  next.command_binding = "option";
  ASSERT_TRUE(save_settings(state, next, hooks));
  EXPECT_TRUE(state.settings.get().earcons);
  EXPECT_TRUE(cap.contains("the pill could not be shown: no panel"));
  EXPECT_EQ(command, CommandBinding::Option);  // the steps after the pill still ran
}

TEST_F(SettingsChangesTest, ANewCancelKeyIsRecordedWhenNoTakeRuns) {
  AppSettings next = state.settings.get();
  next.cancel_chord = ChordSetting{"F13"};
  ASSERT_TRUE(save_settings(state, next, hooks));
  EXPECT_EQ(hotkeys::hotkey_table::active_cancel().label, "F13");
}

LanguageChoice first_four(const std::string& primary, const std::vector<std::string>& set, bool auto_detect) {
  std::vector<std::string> codes = {primary};
  for (const auto& c : set)
    if (std::ranges::find(codes, c) == codes.end()) codes.push_back(c);
  codes.resize(std::min<std::size_t>(codes.size(), 4));
  return {primary, codes, auto_detect};
}

TEST_F(SettingsChangesTest, DictationLanguagesAreNormalisedSavedAndAnnounced) {
  hooks.language_prefs = first_four;
  base::logging::ScopedCapture cap;
  auto r = set_dictation_languages(state, "de", {"en", "fr", "en", "it", "es", "nl"}, false, hooks);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->language, "de");
  EXPECT_EQ(r->language_set, (std::vector<std::string>{"de", "en", "fr", "it"}));
  EXPECT_FALSE(r->language_auto);
  EXPECT_EQ(app::load_settings(file()), *r);
  EXPECT_EQ(pages.named("settings").size(), 1u);
  EXPECT_TRUE(cap.contains("dictation languages: primary=de set=[\"de\", \"en\", \"fr\", \"it\"] auto=false"));
}

TEST_F(SettingsChangesTest, DictationLanguagesThatCannotBeSavedAreNotKeptInMemory) {
  hooks.language_prefs = first_four;
  persist_fails = true;
  EXPECT_EQ(set_dictation_languages(state, "de", {"fr"}, false, hooks).error(), "disk full");
  EXPECT_EQ(state.settings.get(), AppSettings{});
  EXPECT_TRUE(pages.named("settings").empty());
}

TEST_F(SettingsChangesTest, WithoutAShortcutFacilityChordsAreOnlyRecorded) {
  hooks.shortcuts = {};
  AppSettings next = state.settings.get();
  next.meeting_chord = ctrl_cmd("KeyP");
  ASSERT_TRUE(save_settings(state, next, hooks));
  EXPECT_EQ(hotkeys::hotkey_table::active_chord(BindingAction::RecordMeeting).label, "Ctrl+Super+P");
  EXPECT_EQ(state.settings.get().meeting_chord, ctrl_cmd("KeyP"));
}

TEST(DesktopExecTest, QuotesThePathSoTheLauncherRunsExactlyThatFile) {
  struct Case {
    std::string path, exec;
  };
  for (const auto& c : std::vector<Case>{
           {"/usr/bin/murmel", "\"/usr/bin/murmel\""},
           {"/opt/My Apps/murmel", "\"/opt/My Apps/murmel\""},
           {"/opt/a\"b/$HOME/`x`/murmel", "\"/opt/a\\\\\"b/\\\\$HOME/\\\\`x\\\\`/murmel\""},
           {"/opt/100%/a\\b", "\"/opt/100%%/a\\\\\\\\b\""},
       })
    EXPECT_EQ(desktop_exec_value(c.path).value(), c.exec) << c.path;
  EXPECT_FALSE(desktop_exec_value("/opt/line\nExec=rm -rf ~"));
}

TEST(AutostartTest, EnablingWritesAnEntryAndDisablingRemovesIt) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("XDG_CONFIG_HOME", dir.path().c_str());
  const auto entry = XdgAutostart::default_entry_path("com.example.murmel");
  EXPECT_EQ(entry, dir / "autostart" / "com.example.murmel.desktop");
  XdgAutostart autostart(entry, "/opt/Murmel App/murmel", "Murmel");

  base::logging::ScopedCapture cap;
  apply_autostart(&autostart, true);
  EXPECT_TRUE(autostart.is_enabled().value());
  EXPECT_NE(testkit::read_text(entry).find("\nExec=\"/opt/Murmel App/murmel\"\n"), std::string::npos);
  apply_autostart(&autostart, true);  // already on: nothing to do
  EXPECT_EQ(cap.count("launch at login enabled"), 1);

  apply_autostart(&autostart, false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(cap.contains("launch at login disabled"));
  apply_autostart(nullptr, true);  // no facility: nothing happens
}

}  // namespace
}  // namespace app::settings_changes
