#pragma once
// The names the desktop's keys are shown by: the push-to-talk key (a keysym the user can
// choose, since Linux keyboards have no key that holds alone like a dedicated dictation
// key), and the modifier words every chord label is written with.
#include <string>
#include <string_view>

namespace platform::keys {

// The keysym the push-to-talk key is: `MURMEL_FN_KEYSYM` when set and not blank, else
// "Control_R".
std::string ptt_keysym();

// A keysym as a person names the key: "Control_R" → "Right Ctrl", "Super_L" → "Left
// Super", "ISO_Level3_Shift" → "AltGr", "F13" → "F13", a letter upper-cased; any other
// name as it is written, underscores as spaces.
std::string keysym_label(std::string_view keysym);

// Whether the keysym is itself a Control key (it then sets the Control modifier too).
bool keysym_is_ctrl(std::string_view keysym);

// keysym_label(ptt_keysym()).
std::string ptt_key_label();

// The words chord labels use, in the order they are written: "Ctrl+Alt+Shift+Super+J".
inline constexpr std::string_view kCtrl = "Ctrl";
inline constexpr std::string_view kAlt = "Alt";
inline constexpr std::string_view kShift = "Shift";
inline constexpr std::string_view kSuper = "Super";

// "Ctrl+Super+J": the held modifiers in the order Ctrl, Alt, Shift, Super, then the key.
std::string chord_text(bool ctrl, bool alt, bool shift, bool super, std::string_view key);

// The label of a hold binding over the push-to-talk key `key` (a keysym): "fn" holds the
// key alone, "fn_control" / anything else holds it with Ctrl, "both" / "fn_or_fn_control"
// either. A key that is itself a Ctrl key holds Ctrl already, so every binding reads
// as the key's own name ("Right Ctrl"); another key reads "F13", "Ctrl+F13" or
// "F13 / Ctrl+F13".
std::string hold_label(std::string_view ptt_binding, std::string_view keysym);
std::string hold_label(std::string_view ptt_binding);  // over ptt_keysym()

}  // namespace platform::keys
