#pragma once
// The names the desktop's keys are shown by: the push-to-talk key (a keysym the user can
// choose, since Linux keyboards have no key that holds alone like a dedicated dictation
// key), and the modifier words every chord label is written with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::keys {

// The keysym the push-to-talk key is: `MURMEL_FN_KEYSYM` when set and not blank, else the
// key chosen in Settings, else this computer's default.
std::string ptt_keysym();
// The same over a given choice instead of the one set below.
std::string effective_keysym(std::string_view chosen);

// The key chosen in Settings (a keysym name); empty goes back to the default. Every
// caller of ptt_keysym() sees it at once.
void set_chosen_keysym(std::string keysym);
// Moves whenever the push-to-talk key may have changed, so a listener that resolved it
// to a key code knows to resolve it again.
std::uint64_t ptt_keysym_generation();

// The default key: Right Ctrl, except on a laptop, where that key is often missing and
// the Right Alt key (AltGr on many layouts) is there to hold.
std::string default_keysym(bool laptop);
// Whether a battery reports under `power_supply` (/sys/class/power_supply).
bool has_battery(const std::filesystem::path& power_supply);

// The keysym of a key the page recorded: the W3C `code` of a keydown and its `key`
// ("AltGraph" tells AltGr from Right Alt). Nothing for a key with no name here.
std::optional<std::string> keysym_of_recorded_key(std::string_view code, std::string_view key);
// Whether `keysym` names a key the X server and the compositors know.
bool keysym_known(std::string_view keysym);
// The keysym's number (what keysym_of_code() answers); 0 for an unknown name.
unsigned long keysym_value(std::string_view keysym);
// Whether holding the key alone would type or act in the focused application (a letter,
// digit, space, punctuation, Enter, Tab, Esc...), which no hold key may do: the
// application still receives the key while it is held.
bool keysym_acts_in_apps(std::string_view keysym);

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
