#pragma once
// The global chords: what a chord is, the built-in table with every action's default,
// the rules that decide whether a stored chord may be used, the labels shown for
// chords, and the process-wide slots remembering which chord is in force per action.
// Nothing here registers a chord; callers pass the shortcut facility's operations in.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"

namespace hotkeys::hotkey_table {

using base::ChordSetting;

enum class BindingAction : std::uint8_t {
  DictateHold = 0,
  HandsFree = 1,
  DictateToggle = 2,
  Cancel = 3,
  RecordMeeting = 4,
  HandsFreeToggle = 5,
  CopyLast = 6,
  OpenScratchpad = 7,
};

// "Dictate (hold)", "Record meeting", ...
std::string_view title(BindingAction action);
// "dictate_hold", "record_meeting", ...
std::string_view json_word(BindingAction action);

struct Modifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool cmd = false;
  bool operator==(const Modifiers&) const = default;
};

// What the shortcut facility binds: a modifier set and one key, named by its W3C
// KeyboardEvent `code` value ("KeyV", "Space", "F13").
struct Chord {
  Modifiers mods;
  std::string key;
  bool operator==(const Chord&) const = default;
};

// A chord travels with the label the user sees for it.
struct LabeledChord {
  Chord chord;
  std::string label;
  bool operator==(const LabeledChord&) const = default;
};

// How the registration of one chord went.
struct RegistrationStatus {
  enum class State { NotAttempted, Registered, Failed };
  State state = State::NotAttempted;
  std::string reason;  // only for Failed

  static RegistrationStatus registered() { return {State::Registered, {}}; }
  static RegistrationStatus failed(std::string why) { return {State::Failed, std::move(why)}; }
  bool operator==(const RegistrationStatus&) const = default;
  // NotAttempted, Registered, or Failed("reason").
  std::string debug_text() const;
};

// True for exactly the W3C KeyboardEvent `code` names.
bool is_key_code(std::string_view code);

// The chord as the facility takes it (the key is not checked here).
Chord shortcut_of(const ChordSetting& setting);

// The default chord and label of a chord action; the hold actions have none and get
// the dictate toggle's.
LabeledChord default_chord(BindingAction action);

// Check for every chord action but the dictate toggle; the error is a user sentence.
std::expected<LabeledChord, std::string> chord_for_action(BindingAction action, const ChordSetting& setting);

// Why the system or every application already owns this chord, if it does.
std::optional<std::string> reserved_chord_reason(const ChordSetting& setting, bool cancel);

// The sentence shown under a binding whose stored chord is not used.
std::optional<std::string> stored_chord_refusal(BindingAction action, const std::optional<ChordSetting>& setting);

// The chord to use: the stored one when valid, else the default (a refused setting is
// logged). Never fails.
LabeledChord resolve(BindingAction action, const std::optional<ChordSetting>& setting);
LabeledChord resolve_dictate(const std::optional<ChordSetting>& setting);

struct ActionChord {
  BindingAction action;
  Chord chord;
  std::string label;
};
// The first pair of entries sharing one chord, as a user sentence.
std::optional<std::string> check_distinct(const std::vector<ActionChord>& entries);

// The global-shortcut facility's operations, supplied by the caller.
struct ShortcutOps {
  std::function<bool(const Chord&)> is_registered;
  std::function<std::expected<void, std::string>(const Chord&)> register_chord;
  std::function<std::expected<void, std::string>(const Chord&)> unregister_chord;
};

// Registers the new chord before releasing the old one, so the action is never left
// without a chord. A failure to register leaves the old chord in place.
std::expected<void, std::string> swap_chord(const Chord& old_chord, const Chord& new_chord, const ShortcutOps& ops);

// The tray item's accelerator text for the meeting chord ("Ctrl+Super+M" by default).
std::string meeting_accelerator(const std::optional<ChordSetting>& setting);

// Process-wide slots: the chord in force per action and how its registration went.
// An empty slot reads as the action's default.
LabeledChord active_chord(BindingAction action);
void set_active_chord(BindingAction action, const Chord& chord, const std::string& label);
RegistrationStatus chord_status(BindingAction action);
void set_chord_status(BindingAction action, const RegistrationStatus& status);
LabeledChord active_cancel();
void set_active_cancel(const Chord& chord, const std::string& label);
// The cancel chord of the take now running: the one to register when a take starts
// (a chord still held from an earlier take, else the active cancel chord), and the one
// to release when it ends (the held chord, taken out; else the active cancel chord).
LabeledChord cancel_to_register();
LabeledChord cancel_to_release();
// Records the chord a take registered (or found registered) as held.
void set_held_cancel(const LabeledChord& chord);
LabeledChord active_meeting();
void set_active_meeting(const Chord& chord, const std::string& label);
RegistrationStatus meeting_status();
void set_meeting_status(const RegistrationStatus& status);

}  // namespace hotkeys::hotkey_table

namespace hotkeys {

// "Ctrl+Shift+Super+K": held modifiers in the order Ctrl, Alt, Shift, Super, then the key
// without "Key"/"Digit".
std::string chord_label(bool ctrl, bool alt, bool shift, bool cmd, std::string_view key);

// Check for the dictate toggle.
std::expected<hotkey_table::LabeledChord, std::string> chord_from_setting(const base::ChordSetting& setting);

}  // namespace hotkeys

namespace hotkeys::shortcuts::validate {

// One key of a shortcut: a modifier of some kind and side, or a key code.
struct Key {
  enum class Kind { Fn, Ctrl, Alt, Shift, Cmd, Code };
  enum class Side { Either, Left, Right };
  Kind kind = Kind::Code;
  Side side = Side::Either;
  std::string code;  // for Kind::Code
};

// Ctrl, Alt, Shift, Super for the modifiers held, then the push-to-talk key and the key
// names, joined by "+" ("Ctrl+F13", "Alt+Right Ctrl").
std::string label(const std::vector<Key>& keys);
// Ctrl, Alt, Shift, Super for those held, then the key.
std::vector<Key> keys_of_chord(bool ctrl, bool alt, bool shift, bool cmd, std::string_view key);
// Why the key list cannot be a shortcut, as its display text; none when it can.
std::optional<std::string> refuse(const std::vector<Key>& keys, bool cancel);

// The key lists of a push-to-talk setting word: "fn" → [fn]; "both" and
// "fn_or_fn_control" → [fn] and [fn, Ctrl]; anything else → [fn, Ctrl].
std::vector<std::vector<Key>> ptt_chords(std::string_view ptt_binding);

struct Overlap {
  enum class Kind { Same, Superset, Subset };
  std::string a, b;  // the labels of the two lists
  Kind kind;
};
// How list a relates to list b as sets of keys (sides and repeats ignored).
std::optional<Overlap> overlap_with_ptt(const std::vector<Key>& a, const std::vector<Key>& b);
// The note when the lists of one push-to-talk setting overlap each other.
std::optional<std::string> ptt_self_overlap(std::string_view ptt_binding);

// Why `keysym` cannot be the key held to talk with `ptt_binding`, as a user sentence: a
// name no desktop knows, a key the focused application would also act on, or one of
// `chords` that the hold presses too (the key alone, or with Ctrl when the binding holds
// Ctrl). Nothing when it can be.
std::optional<std::string> hold_key_refusal(std::string_view keysym, std::string_view ptt_binding,
                                            const std::vector<hotkey_table::ActionChord>& chords);

}  // namespace hotkeys::shortcuts::validate
