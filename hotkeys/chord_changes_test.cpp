#include "hotkeys/chord_changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/testkit/testkit.h"

namespace hotkeys::chord_changes {
namespace {

using base::AppSettings;
using base::ChordSetting;
using hotkey_table::BindingAction;

ChordSetting ctrl_super(std::string code) { return ChordSetting{std::move(code), true, false, true, false}; }

// What a plan is expected to hold, by label.
struct Expected {
  bool dictate_changed = false;
  std::string dictate = "Ctrl+Alt+Super+Space";
  std::vector<std::pair<BindingAction, std::string>> changes;
  std::optional<std::string> cancel;
};

struct Case {
  const char* name;
  std::function<void(AppSettings&)> before;  // the record in force
  std::function<void(AppSettings&)> change;  // what the page sent on top of it
  std::optional<Expected> plan;              // none: refused
  std::string refusal;
};

void nothing(AppSettings&) {}

// Which chords a save swaps, in which order, and which records it refuses before
// anything is registered.
TEST(ChordChangesTest, ARecordIsPlannedAsAWholeOrRefusedWithItsReason) {
  testkit::ScopedEnv no_override("MURMEL_FN_KEYSYM", nullptr);
  const std::vector<Case> cases = {
      {"unchanged", nothing, nothing, Expected{}, ""},
      {"changed chords in their fixed order",
       [](AppSettings& s) { s.scratchpad_chord = ctrl_super("KeyL"); },
       [](AppSettings& s) {
         s.copy_last_chord = ctrl_super("KeyY");
         s.meeting_chord = ctrl_super("KeyP");
         s.scratchpad_chord.reset();  // back to its default
       },
       Expected{false,
                "Ctrl+Alt+Super+Space",
                {{BindingAction::RecordMeeting, "Ctrl+Super+P"},
                 {BindingAction::CopyLast, "Ctrl+Super+Y"},
                 {BindingAction::OpenScratchpad, "Ctrl+Super+J"}},
                std::nullopt},
       ""},
      {"a new cancel key", nothing, [](AppSettings& s) { s.cancel_chord = ChordSetting{"F13"}; },
       Expected{false, "Ctrl+Alt+Super+Space", {}, "F13"}, ""},
      {"the cancel key back to its default", [](AppSettings& s) { s.cancel_chord = ChordSetting{"F13"}; },
       [](AppSettings& s) { s.cancel_chord.reset(); }, Expected{false, "Ctrl+Alt+Super+Space", {}, "esc"}, ""},
      {"a new dictate toggle", nothing,
       [](AppSettings& s) { s.dictate_toggle = ChordSetting{"KeyK", true, true, true, false}; },
       Expected{true, "Ctrl+Alt+Super+K", {}, std::nullopt}, ""},
      // A stored toggle that is not usable is not checked again while it stays: the
      // default stands in for it, and the rest of the record saves.
      {"an unusable dictate toggle kept as it was",
       [](AppSettings& s) { s.dictate_toggle = ChordSetting{"Space", false, false, true}; },
       [](AppSettings& s) { s.meeting_chord = ctrl_super("KeyP"); },
       Expected{false, "Ctrl+Alt+Super+Space", {{BindingAction::RecordMeeting, "Ctrl+Super+P"}}, std::nullopt}, ""},
      {"a reserved dictate toggle", nothing,
       [](AppSettings& s) { s.dictate_toggle = ChordSetting{"Space", false, false, true}; }, std::nullopt,
       "Super+Space is the desktop's search — pick another chord"},
      {"a dictate toggle on another shortcut", nothing, [](AppSettings& s) { s.dictate_toggle = ctrl_super("KeyV"); },
       std::nullopt, "Ctrl+Super+V is already a Murmel shortcut (paste_last) — pick another chord"},
      {"one chord for two actions", nothing,
       [](AppSettings& s) {
         s.meeting_chord = ctrl_super("KeyK");
         s.scratchpad_chord = ctrl_super("KeyK");
       },
       std::nullopt,
       "Ctrl+Super+K would be both Record meeting and Open Scratchpad — pick a different chord for one of them"},
      {"the dictate toggle on a rebound chord", nothing,
       [](AppSettings& s) {
         s.dictate_toggle = ctrl_super("KeyK");
         s.hands_free_chord = ctrl_super("KeyK");
       },
       std::nullopt,
       "Ctrl+Super+K would be both Dictate (toggle) and Hands-free (toggle) — pick a different chord for one of them"},
      {"a copy-last chord of four keys", nothing,
       [](AppSettings& s) { s.copy_last_chord = ChordSetting{"KeyK", true, true, true}; }, std::nullopt,
       "Ctrl+Alt+Super+K is 4 keys — a shortcut is at most 3"},
      {"a cancel key that types", nothing, [](AppSettings& s) { s.cancel_chord = ChordSetting{"KeyA"}; },
       std::nullopt,
       "A would stop typing that key in every app during a take — use Esc, an F-key, or add Ctrl, Alt or Super"},
      {"a hold key that types", nothing, [](AppSettings& s) { s.hold_key = "a"; }, std::nullopt,
       "A types or acts in the app you are writing in, which still gets the key while you hold it — pick a key that "
       "does nothing there: an F-key, Pause, Scroll Lock, Insert, Menu, or a right-hand Ctrl, Alt or Super"},
      {"a hold key whose hold presses a chord", nothing,
       [](AppSettings& s) {
         s.hold_key = "F9";
         s.copy_last_chord = ChordSetting{"F9", true, false, false, false};
       },
       std::nullopt,
       "Holding Ctrl+F9 would also press Ctrl+F9, the Copy last transcript chord — pick another hold key, or change "
       "that chord first"},
      {"a hold key pressing nothing", nothing, [](AppSettings& s) { s.hold_key = "F9"; }, Expected{}, ""},
  };
  for (const auto& c : cases) {
    AppSettings old;
    c.before(old);
    AppSettings next = old;
    c.change(next);
    const auto plan = plan_chord_changes(old, next);
    if (!c.plan) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    EXPECT_EQ(plan->dictate_changed, c.plan->dictate_changed) << c.name;
    EXPECT_EQ(plan->dictate.label, c.plan->dictate) << c.name;
    std::vector<std::pair<BindingAction, std::string>> changes;
    for (const auto& change : plan->changes) changes.emplace_back(change.action, change.chord.label);
    EXPECT_EQ(changes, c.plan->changes) << c.name;
    EXPECT_EQ(plan->cancel ? std::optional(plan->cancel->label) : std::nullopt, c.plan->cancel) << c.name;
  }
}

}  // namespace
}  // namespace hotkeys::chord_changes
