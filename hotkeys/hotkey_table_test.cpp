#include "hotkeys/hotkey_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "base/logging.h"

namespace hotkeys::hotkey_table {
namespace {

using A = BindingAction;

ChordSetting chord(std::string code, bool ctrl = false, bool alt = false, bool cmd = false, bool shift = false) {
  return ChordSetting{std::move(code), ctrl, alt, cmd, shift};
}

TEST(HotkeyTableTest, LabelsPutModifiersInFixedOrderAndShortenKeyNames) {
  EXPECT_EQ(hotkeys::chord_label(true, false, true, true, "KeyK"), "Ctrl+Shift+Super+K");
  EXPECT_EQ(hotkeys::chord_label(false, true, false, false, "Digit3"), "Alt+3");
  EXPECT_EQ(hotkeys::chord_label(true, true, false, true, "Space"), "Ctrl+Alt+Super+Space");
  EXPECT_EQ(hotkeys::chord_label(false, false, false, false, "F13"), "F13");
}

TEST(HotkeyTableTest, OnlyW3cCodeNamesAreKeyCodes) {
  for (auto ok : {"KeyA", "KeyZ", "Digit0", "F1", "F24", "Numpad7", "Lang5", "Escape", "ArrowUp", "Backquote"})
    EXPECT_TRUE(is_key_code(ok)) << ok;
  for (auto bad : {"", "Keya", "KeyAB", "F0", "F25", "F01", "Lang6", "Esc", "space", "Digit10"})
    EXPECT_FALSE(is_key_code(bad)) << bad;
}

struct ActionCase {
  A action;
  ChordSetting setting;
  std::string expected;  // the label on acceptance, else the refusal text
  bool accepted;
};

class ChordForActionTest : public testing::TestWithParam<ActionCase> {};

TEST_P(ChordForActionTest, AcceptsOrRefusesWithTheUserSentence) {
  const auto& c = GetParam();
  auto r = chord_for_action(c.action, c.setting);
  ASSERT_EQ(r.has_value(), c.accepted) << (r ? r->label : r.error());
  EXPECT_EQ(r ? r->label : r.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChordForActionTest,
    testing::Values(
        ActionCase{A::RecordMeeting, chord("KeyQ", false, false, true), "Super+Q is the desktop's Quit — pick another chord", false},
        ActionCase{A::RecordMeeting, chord("Space", true), "Ctrl+Space is the desktop's input-source switching — pick another chord",
                   false},
        ActionCase{A::RecordMeeting, chord("Escape", false, true, true), "Alt+Super+Escape is the desktop's Force Quit — pick another chord",
                   false},
        ActionCase{A::CopyLast, chord("KeyK", false, false, true), "Super+K is an app menu shortcut in every app — add Ctrl or Alt",
                   false},
        ActionCase{A::CopyLast, chord("KeyK", false, false, true, true),
                   "Shift+Super+K is an app menu shortcut in every app — add Ctrl or Alt", false},
        ActionCase{A::CopyLast, chord("KeyK", true, false, true), "Ctrl+Super+K", true},
        ActionCase{A::Cancel, chord("F13"), "F13", true},
        ActionCase{A::Cancel, chord("F20"), "F20", true},
        ActionCase{A::Cancel, chord("Escape"), "Escape", true},
        ActionCase{A::Cancel, chord("F21"),
                   "F21 would stop typing that key in every app during a take — use Esc, an F-key, or add Ctrl, Alt or Super", false},
        ActionCase{A::Cancel, chord("Escape", false, false, false, true),
                   "Shift+Escape would stop typing that key in every app during a take — use Esc, an F-key, or add Ctrl, Alt or Super",
                   false},
        ActionCase{A::Cancel, chord("KeyK"),
                   "K would stop typing that key in every app during a take — use Esc, an F-key, or add Ctrl, Alt or Super", false},
        ActionCase{A::RecordMeeting, chord("KeyK"), "K needs Ctrl, Alt or Super — Murmel holds it in every app", false},
        ActionCase{A::CopyLast, chord("KeyK", true, true, true), "Ctrl+Alt+Super+K is 4 keys — a shortcut is at most 3", false},
        ActionCase{A::CopyLast, chord("KeyV", true, false, true),
                   "Ctrl+Super+V is already a Murmel shortcut (paste_last) — pick another chord", false},
        ActionCase{A::HandsFreeToggle, chord("ControlLeft", true), "the chord needs a non-modifier key", false},
        ActionCase{A::HandsFreeToggle, chord("Key\"Q", true, false, true), "unknown key code \"Key\\\"Q\"", false},
        ActionCase{A::DictateToggle, chord("KeyK", true, false, true),
                   "the hold keys and the dictate toggle are not rebound here", false}));

TEST(HotkeyTableTest, DictateToggleHasItsOwnRules) {
  auto ok = hotkeys::chord_from_setting(chord("KeyK", true, true, true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->label, "Ctrl+Alt+Super+K");  // four keys are fine for the toggle
  // Compared with the built-in defaults, not with where the meeting chord lives now.
  set_active_meeting(shortcut_of(chord("KeyP", true, false, true)), "Ctrl+Super+P");
  EXPECT_EQ(hotkeys::chord_from_setting(chord("KeyM", true, false, true)).error(),
            "Ctrl+Super+M is already a Murmel shortcut (meeting_toggle) — pick another chord");
  EXPECT_EQ(hotkeys::chord_from_setting(chord("KeyK", false, false, false, true)).error(), "the chord needs Ctrl, Alt or Super");
  set_active_meeting(default_chord(A::RecordMeeting).chord, default_chord(A::RecordMeeting).label);
}

TEST(HotkeyTableTest, UnusableSettingsResolveToTheDefaultAndAreLogged) {
  base::logging::ScopedCapture cap;
  EXPECT_EQ(resolve(A::CopyLast, chord("NoSuchKey", true, false, true)).label, "Ctrl+Super+C");
  EXPECT_TRUE(cap.contains("Copy last transcript rebind ignored (unknown key code \"NoSuchKey\") — using the default"));
  EXPECT_EQ(resolve(A::Cancel, std::nullopt).label, "esc");
  EXPECT_EQ(resolve_dictate(std::nullopt).label, "Ctrl+Alt+Super+Space");
  EXPECT_EQ(resolve_dictate(chord("KeyQ", false, false, true)).label, "Ctrl+Alt+Super+Space");
  EXPECT_EQ(*stored_chord_refusal(A::CopyLast, chord("NoSuchKey", true, false, true)),
            "Your saved chord is not used: unknown key code \"NoSuchKey\". Murmel is using Ctrl+Super+C until you record another.");
  // A stored chord with only a code reads as that key with no modifiers.
  EXPECT_EQ(resolve(A::Cancel, chord("F13")).chord, (Chord{{}, "F13"}));
}

TEST(HotkeyTableTest, CheckDistinctNamesTheFirstSharedPairInListOrder) {
  const Chord k = shortcut_of(chord("KeyK", true, false, true));
  std::vector<ActionChord> entries = {
      {A::DictateToggle, default_chord(A::DictateToggle).chord, "Ctrl+Alt+Super+Space"},
      {A::HandsFreeToggle, k, "Ctrl+Super+K"},
      {A::CopyLast, k, "Ctrl+Super+K"},
  };
  EXPECT_EQ(*check_distinct(entries),
            "Ctrl+Super+K would be both Hands-free (toggle) and Copy last transcript — pick a different chord for one of them");
  entries.pop_back();
  EXPECT_FALSE(check_distinct(entries));
}

// The key held to talk may be any key that does nothing in apps, as long as no chord
// is pressed by holding it (the key alone, or with Ctrl where the binding holds Ctrl).
TEST(HotkeyTableTest, AHoldKeyIsRefusedWhenItActsInAppsIsUnknownOrPressesAChord) {
  const std::vector<ActionChord> chords = {
      {A::Cancel, Chord{{}, "Escape"}, "Esc"},
      {A::CopyLast, Chord{{true, false, false, false}, "F9"}, "Ctrl+F9"},
      {A::OpenScratchpad, Chord{{true, false, false, true}, "F10"}, "Ctrl+Super+F10"},
  };
  using shortcuts::validate::hold_key_refusal;
  const struct Case {
    const char* keysym;
    const char* binding;
    std::optional<std::string> why;
  } cases[] = {
      {"Control_R", "fn_control", std::nullopt},
      {"Alt_R", "fn", std::nullopt},
      {"F9", "fn", std::nullopt},  // F9 alone is not Ctrl+F9
      {"F9", "fn_control",
       "Holding Ctrl+F9 would also press Ctrl+F9, the Copy last transcript chord — pick another hold key, or change "
       "that chord first"},
      {"F9", "both",
       "Holding F9 / Ctrl+F9 would also press Ctrl+F9, the Copy last transcript chord — pick another hold key, or "
       "change that chord first"},
      {"F10", "both", std::nullopt},  // that chord needs Super too
      {"Pause", "fn", std::nullopt},
      {"a", "fn",
       "A types or acts in the app you are writing in, which still gets the key while you hold it — pick a key that "
       "does nothing there: an F-key, Pause, Scroll Lock, Insert, Menu, or a right-hand Ctrl, Alt or Super"},
      {"Escape", "fn",
       "Escape types or acts in the app you are writing in, which still gets the key while you hold it — pick a key "
       "that does nothing there: an F-key, Pause, Scroll Lock, Insert, Menu, or a right-hand Ctrl, Alt or Super"},
      {"NoSuchKey", "fn", "NoSuchKey is not a key this desktop knows — press the key you want to hold"},
  };
  for (const auto& c : cases) EXPECT_EQ(hold_key_refusal(c.keysym, c.binding, chords), c.why) << c.keysym << " " << c.binding;
}

struct FakeShortcuts {
  std::set<std::string> registered;
  std::set<std::string> refuse;
  ShortcutOps ops() {
    return {[this](const Chord& c) { return registered.contains(c.key); },
            [this](const Chord& c) -> std::expected<void, std::string> {
              if (refuse.contains(c.key)) return std::unexpected("taken");
              registered.insert(c.key);
              return {};
            },
            [this](const Chord& c) -> std::expected<void, std::string> {
              registered.erase(c.key);
              return {};
            }};
  }
};

TEST(HotkeyTableTest, SwapRegistersTheNewChordBeforeReleasingTheOld) {
  FakeShortcuts fake;
  fake.registered = {"KeyA"};
  const Chord a{{true, false, false, true}, "KeyA"}, b{{true, false, false, true}, "KeyB"};
  ASSERT_TRUE(swap_chord(a, b, fake.ops()));
  EXPECT_EQ(fake.registered, (std::set<std::string>{"KeyB"}));

  fake.refuse = {"KeyA"};
  EXPECT_EQ(swap_chord(b, a, fake.ops()).error(), "taken");
  EXPECT_EQ(fake.registered, (std::set<std::string>{"KeyB"}));  // the old chord stays
}

TEST(HotkeyTableTest, MeetingAcceleratorSpellsTheStoredChord) {
  EXPECT_EQ(meeting_accelerator(std::nullopt), "Ctrl+Super+M");
  EXPECT_EQ(meeting_accelerator(chord("KeyK", true, true)), "Ctrl+Alt+KeyK");
  EXPECT_EQ(meeting_accelerator(chord("KeyQ", false, false, true)), "Ctrl+Super+M");  // refused chord
}

TEST(HotkeyTableTest, SlotsReadAsDefaultsUntilWrittenAndKeepStatusOnChordChange) {
  const A action = A::OpenScratchpad;
  EXPECT_EQ(active_chord(action).label, "Ctrl+Super+J");
  set_chord_status(action, RegistrationStatus::failed("busy"));
  EXPECT_EQ(chord_status(action).debug_text(), "Failed(\"busy\")");
  set_active_chord(action, shortcut_of(chord("KeyL", true, false, true)), "Ctrl+Super+L");
  EXPECT_EQ(active_chord(action).label, "Ctrl+Super+L");
  EXPECT_EQ(chord_status(action), RegistrationStatus::failed("busy"));
}

TEST(HotkeyTableTest, HeldCancelIsReusedByTheNextTakeAndReleasedOnce) {
  const LabeledChord esc = active_cancel();
  const LabeledChord held{shortcut_of(chord("KeyX", true, false, true)), "Ctrl+Super+X"};
  EXPECT_EQ(cancel_to_register(), esc);  // nothing held: the active cancel chord
  set_held_cancel(held);
  set_active_cancel(shortcut_of(chord("KeyY", true, false, true)), "Ctrl+Super+Y");
  // A chord still held from an earlier take wins over a changed setting, so the take
  // never registers a second chord beside one it cannot release.
  EXPECT_EQ(cancel_to_register(), held);
  EXPECT_EQ(cancel_to_release(), held);
  EXPECT_EQ(cancel_to_release().label, "Ctrl+Super+Y");
  set_active_cancel(esc.chord, esc.label);
}

TEST(ValidateTest, RefusesEmptyBareAndTwoSidedKeyLists) {
  using shortcuts::validate::Key;
  EXPECT_EQ(*shortcuts::validate::refuse({}, false), "no keys pressed");
  EXPECT_EQ(*shortcuts::validate::refuse({{Key::Kind::Code, Key::Side::Either, "KeyK"}}, false),
            "K needs Right Ctrl, Ctrl, Alt or Super — without one it would swallow typing in every app");
  EXPECT_EQ(*shortcuts::validate::refuse(
                {{Key::Kind::Ctrl, Key::Side::Left, {}}, {Key::Kind::Ctrl, Key::Side::Right, {}}}, false),
            "Ctrl+Ctrl holds left and right Ctrl — they are one key, not two");
}

}  // namespace
}  // namespace hotkeys::hotkey_table
