#include "hotkeys/hotkey_table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/logging.h"
#include "platform/global_shortcuts.h"
#include "platform/key_names.h"

namespace hotkeys::hotkey_table {
namespace {

constexpr std::string_view kTarget = "murmel::hotkeys::hotkey_table";

// Every W3C KeyboardEvent `code` value except the numbered families, which are
// checked by pattern below.
const std::set<std::string_view>& named_codes() {
  static const std::set<std::string_view> codes = {
      "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "IntlBackslash", "IntlRo",
      "IntlYen", "Minus", "Period", "Quote", "Semicolon", "Slash", "AltLeft", "AltRight", "Backspace",
      "CapsLock", "ContextMenu", "ControlLeft", "ControlRight", "Enter", "MetaLeft", "MetaRight", "ShiftLeft",
      "ShiftRight", "Space", "Tab", "Convert", "KanaMode", "NonConvert", "Delete", "End", "Help", "Home",
      "Insert", "PageDown", "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "NumLock",
      "NumpadAdd", "NumpadBackspace", "NumpadClear", "NumpadClearEntry", "NumpadComma", "NumpadDecimal",
      "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadHash", "NumpadMemoryAdd", "NumpadMemoryClear",
      "NumpadMemoryRecall", "NumpadMemoryStore", "NumpadMemorySubtract", "NumpadMultiply", "NumpadParenLeft",
      "NumpadParenRight", "NumpadStar", "NumpadSubtract", "Escape", "Fn", "FnLock", "PrintScreen",
      "ScrollLock", "Pause", "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome",
      "BrowserRefresh", "BrowserSearch", "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail",
      "MediaPlayPause", "MediaSelect", "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "Power", "Sleep",
      "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "WakeUp", "Hyper", "Super", "Turbo", "Abort",
      "Resume", "Suspend", "Again", "Copy", "Cut", "Find", "Open", "Paste", "Props", "Select", "Undo",
      "Hiragana", "Katakana", "Unidentified"};
  return codes;
}

// The number after `prefix` when `text` is exactly prefix + a decimal without a
// leading zero.
std::optional<int> numbered(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  auto digits = text.substr(prefix.size());
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool is_modifier_or_nonkey(std::string_view code) {
  static constexpr std::array<std::string_view, 11> kCodes = {
      "AltLeft", "AltRight", "CapsLock", "ControlLeft", "ControlRight", "MetaLeft",
      "MetaRight", "ShiftLeft", "ShiftRight", "Fn", "Unidentified"};
  return std::ranges::find(kCodes, code) != kCodes.end();
}

// The stored text as a double-quoted string with backslash escapes, so odd bytes in a
// settings file show up readably in the message.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct TableRow {
  std::string_view name;
  std::string_view label;
  std::string_view accelerator;
  Modifiers mods;
  std::string_view key;
  std::optional<BindingAction> action;
};

// The order matters: the already-a-shortcut checks report the first matching row.
constexpr std::array<TableRow, 9> kTable = {{
    {"dictate_toggle", "Ctrl+Alt+Super+Space", "Ctrl+Alt+Super+Space", {true, true, false, true}, "Space", BindingAction::DictateToggle},
    {"paste_last", "Ctrl+Super+V", "Ctrl+Super+V", {true, false, false, true}, "KeyV", std::nullopt},
    {"undo_ai_edit", "Ctrl+Super+Z", "Ctrl+Super+Z", {true, false, false, true}, "KeyZ", std::nullopt},
    {"dictation_toggle_legacy", "Shift+Super+V", "Shift+Super+V", {false, false, true, true}, "KeyV", std::nullopt},
    {"meeting_toggle", "Ctrl+Super+M", "Ctrl+Super+M", {true, false, false, true}, "KeyM", BindingAction::RecordMeeting},
    {"cancel_take", "esc", "Escape", {false, false, false, false}, "Escape", BindingAction::Cancel},
    {"hands_free_toggle", "Ctrl+Super+H", "Ctrl+Super+H", {true, false, false, true}, "KeyH", BindingAction::HandsFreeToggle},
    {"copy_last", "Ctrl+Super+C", "Ctrl+Super+C", {true, false, false, true}, "KeyC", BindingAction::CopyLast},
    {"open_scratchpad", "Ctrl+Super+J", "Ctrl+Super+J", {true, false, false, true}, "KeyJ", BindingAction::OpenScratchpad},
}};

Chord row_chord(const TableRow& row) { return Chord{row.mods, std::string(row.key)}; }

struct ReservedRow {
  std::string_view code;
  bool ctrl, alt, shift, cmd;
  std::string_view name;
};

constexpr std::array<ReservedRow, 35> kReserved = {{
    {"KeyQ", false, false, false, true, "Quit"},
    {"KeyW", false, false, false, true, "Close Window"},
    {"KeyC", false, false, false, true, "Copy"},
    {"KeyV", false, false, false, true, "Paste"},
    {"KeyX", false, false, false, true, "Cut"},
    {"KeyZ", false, false, false, true, "Undo"},
    {"KeyA", false, false, false, true, "Select All"},
    {"KeyS", false, false, false, true, "Save"},
    {"KeyH", false, false, false, true, "Hide"},
    {"KeyM", false, false, false, true, "Minimize"},
    {"Tab", false, false, false, true, "the app switcher"},
    {"Space", false, false, false, true, "search"},
    {"Backquote", false, false, false, true, "next window"},
    {"KeyQ", false, false, true, true, "Log Out"},
    {"Digit3", false, false, true, true, "screenshot"},
    {"Digit4", false, false, true, true, "screenshot selection"},
    {"Digit5", false, false, true, true, "the screenshot toolbar"},
    {"Digit3", true, false, true, true, "screenshot to the clipboard"},
    {"Digit4", true, false, true, true, "screenshot selection to the clipboard"},
    {"KeyQ", true, false, false, true, "Lock Screen"},
    {"KeyF", true, false, false, true, "full screen"},
    {"Space", true, false, false, true, "the emoji picker"},
    {"KeyD", true, false, false, true, "Look Up"},
    {"Escape", false, true, false, true, "Force Quit"},
    {"KeyD", false, true, false, true, "show / hide the dock"},
    {"Space", false, true, false, true, "file search"},
    {"KeyH", false, true, false, true, "Hide Others"},
    {"KeyM", false, true, false, true, "Minimize All"},
    {"KeyW", false, true, false, true, "Close All"},
    {"Space", true, false, false, false, "input-source switching"},
    {"Space", true, true, false, false, "input-source switching"},
    {"ArrowUp", true, false, false, false, "the window overview"},
    {"ArrowDown", true, false, false, false, "the application's windows"},
    {"ArrowLeft", true, false, false, false, "the previous workspace"},
    {"ArrowRight", true, false, false, false, "the next workspace"},
}};

std::string label_of(const ChordSetting& s) { return hotkeys::chord_label(s.ctrl, s.alt, s.shift, s.cmd, s.code); }

// Steps shared by both checks: the key must be a known, non-modifier key code.
std::optional<std::string> key_code_error(const ChordSetting& s) {
  if (!is_key_code(s.code)) return fmt::format("unknown key code {}", debug_quoted(s.code));
  if (is_modifier_or_nonkey(s.code)) return std::string("the chord needs a non-modifier key");
  return std::nullopt;
}

std::string already_ours(const TableRow& row) {
  return fmt::format("{} is already a Murmel shortcut ({}) — pick another chord", row.label, row.name);
}

bool is_hold_action(BindingAction a) { return a == BindingAction::DictateHold || a == BindingAction::HandsFree; }

// ----- slots -----

struct ExtraEntry {
  BindingAction action;
  LabeledChord chord;
  RegistrationStatus status;
};

struct Slots {
  std::mutex held_cancel_mu;  // taken before cancel_mu, never after
  std::optional<LabeledChord> held_cancel;
  std::mutex cancel_mu;
  std::optional<LabeledChord> cancel;
  std::mutex meeting_mu;
  std::optional<LabeledChord> meeting;
  std::mutex meeting_status_mu;
  RegistrationStatus meeting_status;
  std::mutex extra_mu;
  std::vector<ExtraEntry> extra;
};

Slots& slots() {
  static Slots s;
  return s;
}

}  // namespace

std::string_view title(BindingAction action) {
  switch (action) {
    case BindingAction::DictateHold: return "Dictate (hold)";
    case BindingAction::HandsFree: return "Hands-free";
    case BindingAction::DictateToggle: return "Dictate (toggle)";
    case BindingAction::Cancel: return "Cancel take";
    case BindingAction::RecordMeeting: return "Record meeting";
    case BindingAction::HandsFreeToggle: return "Hands-free (toggle)";
    case BindingAction::CopyLast: return "Copy last transcript";
    case BindingAction::OpenScratchpad: return "Open Scratchpad";
  }
  return "";
}

std::string_view json_word(BindingAction action) {
  switch (action) {
    case BindingAction::DictateHold: return "dictate_hold";
    case BindingAction::HandsFree: return "hands_free";
    case BindingAction::DictateToggle: return "dictate_toggle";
    case BindingAction::Cancel: return "cancel";
    case BindingAction::RecordMeeting: return "record_meeting";
    case BindingAction::HandsFreeToggle: return "hands_free_toggle";
    case BindingAction::CopyLast: return "copy_last";
    case BindingAction::OpenScratchpad: return "open_scratchpad";
  }
  return "";
}

std::string RegistrationStatus::debug_text() const {
  switch (state) {
    case State::NotAttempted: return "NotAttempted";
    case State::Registered: return "Registered";
    case State::Failed: return fmt::format("Failed(\"{}\")", reason);
  }
  return "";
}

bool is_key_code(std::string_view code) {
  if (named_codes().contains(code)) return true;
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return true;
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return true;
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') return true;
  if (auto n = numbered(code, "Lang")) return *n >= 1 && *n <= 5;
  if (auto n = numbered(code, "F")) return *n >= 1 && *n <= 24;
  return false;
}

Chord shortcut_of(const ChordSetting& s) { return Chord{{s.ctrl, s.alt, s.shift, s.cmd}, s.code}; }

LabeledChord default_chord(BindingAction action) {
  for (const auto& row : kTable)
    if (row.action == action) return {row_chord(row), std::string(row.label)};
  return {row_chord(kTable[0]), std::string(kTable[0].label)};
}

std::expected<LabeledChord, std::string> chord_for_action(BindingAction action, const ChordSetting& s) {
  if (auto e = key_code_error(s)) return std::unexpected(*e);
  if (is_hold_action(action) || action == BindingAction::DictateToggle)
    return std::unexpected("the hold keys and the dictate toggle are not rebound here");
  const bool cancel = action == BindingAction::Cancel;
  if (auto why = reserved_chord_reason(s, cancel)) return std::unexpected(*why);
  if (auto v = shortcuts::validate::refuse(shortcuts::validate::keys_of_chord(s.ctrl, s.alt, s.shift, s.cmd, s.code),
                                           cancel))
    return std::unexpected(*v);
  const Chord chord = shortcut_of(s);
  for (const auto& row : kTable) {
    if (row.action) continue;  // only the fixed rows can clash with a rebindable action
    if (row_chord(row) == chord) return std::unexpected(already_ours(row));
  }
  return LabeledChord{chord, label_of(s)};
}

std::optional<std::string> reserved_chord_reason(const ChordSetting& s, bool cancel) {
  const std::string label = is_key_code(s.code) ? label_of(s) : s.code;
  for (const auto& r : kReserved)
    if (r.code == s.code && r.ctrl == s.ctrl && r.alt == s.alt && r.shift == s.shift && r.cmd == s.cmd)
      return fmt::format("{} is the desktop's {} — pick another chord", label, r.name);
  if (s.ctrl || s.alt || s.cmd) {
    if (s.cmd && !s.ctrl && !s.alt) return fmt::format("{} is an app menu shortcut in every app — add Ctrl or Alt", label);
    return std::nullopt;
  }
  if (cancel) {
    auto f = numbered(s.code, "F");
    if (!s.shift && (s.code == "Escape" || (f && *f >= 1 && *f <= 20))) return std::nullopt;
    return fmt::format("{} would stop typing that key in every app during a take — use Esc, an F-key, or add Ctrl, Alt or Super",
                       label);
  }
  return fmt::format("{} needs Ctrl, Alt or Super — Murmel holds it in every app", label);
}

std::optional<std::string> stored_chord_refusal(BindingAction action, const std::optional<ChordSetting>& setting) {
  if (!setting || is_hold_action(action)) return std::nullopt;
  std::optional<std::string> reason;
  if (action == BindingAction::DictateToggle) {
    if (auto r = hotkeys::chord_from_setting(*setting); !r)
      reason = r.error();
    else
      reason = reserved_chord_reason(*setting, false);
  } else if (auto r = chord_for_action(action, *setting); !r) {
    reason = r.error();
  }
  if (!reason) return std::nullopt;
  return fmt::format("Your saved chord is not used: {}. Murmel is using {} until you record another.", *reason,
                     default_chord(action).label);
}

LabeledChord resolve(BindingAction action, const std::optional<ChordSetting>& setting) {
  if (setting) {
    auto r = chord_for_action(action, *setting);
    if (r) return *r;
    base::logging::warn(kTarget, "{} rebind ignored ({}) — using the default", title(action), r.error());
  }
  return default_chord(action);
}

LabeledChord resolve_dictate(const std::optional<ChordSetting>& setting) {
  if (setting) {
    if (auto refusal = stored_chord_refusal(BindingAction::DictateToggle, setting)) {
      base::logging::warn(kTarget, "dictate toggle: {}", *refusal);
    } else if (auto r = hotkeys::chord_from_setting(*setting)) {
      return *r;
    }
  }
  return default_chord(BindingAction::DictateToggle);
}

std::optional<std::string> check_distinct(const std::vector<ActionChord>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (std::size_t j = i + 1; j < entries.size(); ++j)
      if (entries[i].chord == entries[j].chord)
        return fmt::format("{} would be both {} and {} — pick a different chord for one of them", entries[i].label,
                           title(entries[i].action), title(entries[j].action));
  return std::nullopt;
}

std::expected<void, std::string> swap_chord(const Chord& old_chord, const Chord& new_chord, const ShortcutOps& ops) {
  if (old_chord == new_chord) return {};
  if (!ops.is_registered(new_chord))
    if (auto r = ops.register_chord(new_chord); !r) return std::unexpected(r.error());
  if (ops.is_registered(old_chord))
    if (auto r = ops.unregister_chord(old_chord); !r)
      base::logging::warn(kTarget, "old chord unregister failed: {}", r.error());
  return {};
}

std::string meeting_accelerator(const std::optional<ChordSetting>& setting) {
  if (!setting || !chord_for_action(BindingAction::RecordMeeting, *setting)) return "Ctrl+Super+M";
  std::string out;
  for (auto [held, word] : {std::pair{setting->ctrl, "Ctrl"}, {setting->alt, "Alt"}, {setting->shift, "Shift"},
                            {setting->cmd, "Super"}})
    if (held) out += fmt::format("{}+", word);
  return out + setting->code;
}

LabeledChord active_cancel() {
  std::lock_guard lk(slots().cancel_mu);
  return slots().cancel.value_or(default_chord(BindingAction::Cancel));
}
void set_active_cancel(const Chord& chord, const std::string& label) {
  std::lock_guard lk(slots().cancel_mu);
  slots().cancel = LabeledChord{chord, label};
}
LabeledChord cancel_to_register() {
  std::lock_guard held(slots().held_cancel_mu);
  if (slots().held_cancel) return *slots().held_cancel;
  std::lock_guard lk(slots().cancel_mu);
  return slots().cancel.value_or(default_chord(BindingAction::Cancel));
}
LabeledChord cancel_to_release() {
  std::lock_guard held(slots().held_cancel_mu);
  if (auto chord = std::exchange(slots().held_cancel, std::nullopt)) return *chord;
  std::lock_guard lk(slots().cancel_mu);
  return slots().cancel.value_or(default_chord(BindingAction::Cancel));
}
void set_held_cancel(const LabeledChord& chord) {
  std::lock_guard held(slots().held_cancel_mu);
  slots().held_cancel = chord;
}
LabeledChord active_meeting() {
  std::lock_guard lk(slots().meeting_mu);
  return slots().meeting.value_or(default_chord(BindingAction::RecordMeeting));
}
void set_active_meeting(const Chord& chord, const std::string& label) {
  std::lock_guard lk(slots().meeting_mu);
  slots().meeting = LabeledChord{chord, label};
}
RegistrationStatus meeting_status() {
  std::lock_guard lk(slots().meeting_status_mu);
  return slots().meeting_status;
}
void set_meeting_status(const RegistrationStatus& status) {
  std::lock_guard lk(slots().meeting_status_mu);
  slots().meeting_status = status;
}

LabeledChord active_chord(BindingAction action) {
  if (action == BindingAction::Cancel) return active_cancel();
  if (action == BindingAction::RecordMeeting) return active_meeting();
  {
    std::lock_guard lk(slots().extra_mu);
    for (const auto& e : slots().extra)
      if (e.action == action) return e.chord;
  }
  return resolve(action, std::nullopt);
}

void set_active_chord(BindingAction action, const Chord& chord, const std::string& label) {
  if (action == BindingAction::Cancel) return set_active_cancel(chord, label);
  if (action == BindingAction::RecordMeeting) return set_active_meeting(chord, label);
  std::lock_guard lk(slots().extra_mu);
  for (auto& e : slots().extra)
    if (e.action == action) {
      e.chord = {chord, label};
      return;
    }
  slots().extra.push_back({action, {chord, label}, {}});
}

RegistrationStatus chord_status(BindingAction action) {
  if (action == BindingAction::RecordMeeting) return meeting_status();
  std::lock_guard lk(slots().extra_mu);
  for (const auto& e : slots().extra)
    if (e.action == action) return e.status;
  return {};
}

void set_chord_status(BindingAction action, const RegistrationStatus& status) {
  if (action == BindingAction::RecordMeeting) return set_meeting_status(status);
  // Resolved before taking the lock: the slots never call out while holding one.
  const LabeledChord fallback = resolve(action, std::nullopt);
  std::lock_guard lk(slots().extra_mu);
  for (auto& e : slots().extra)
    if (e.action == action) {
      e.status = status;
      return;
    }
  slots().extra.push_back({action, fallback, status});
}

}  // namespace hotkeys::hotkey_table

namespace hotkeys {

std::string chord_label(bool ctrl, bool alt, bool shift, bool cmd, std::string_view key) {
  return shortcuts::validate::label(shortcuts::validate::keys_of_chord(ctrl, alt, shift, cmd, key));
}

std::expected<hotkey_table::LabeledChord, std::string> chord_from_setting(const base::ChordSetting& s) {
  using namespace hotkeys::hotkey_table;
  if (auto e = key_code_error(s)) return std::unexpected(*e);
  if (!s.ctrl && !s.alt && !s.cmd) return std::unexpected("the chord needs Ctrl, Alt or Super");
  const Chord chord = shortcut_of(s);
  for (const auto& row : kTable)
    if (row.name != "dictate_toggle" && row_chord(row) == chord) return std::unexpected(already_ours(row));
  return LabeledChord{chord, label_of(s)};
}

}  // namespace hotkeys

namespace hotkeys::shortcuts::validate {
namespace {

// The word a modifier is written with; the fn kind is the push-to-talk key.
std::string symbol(Key::Kind kind) {
  switch (kind) {
    case Key::Kind::Fn: return platform::keys::ptt_key_label();
    case Key::Kind::Ctrl: return std::string(platform::keys::kCtrl);
    case Key::Kind::Alt: return std::string(platform::keys::kAlt);
    case Key::Kind::Shift: return std::string(platform::keys::kShift);
    case Key::Kind::Cmd: return std::string(platform::keys::kSuper);
    case Key::Kind::Code: return "";
  }
  return "";
}

std::string_view key_name(std::string_view code) {
  if (code.starts_with("Key")) return code.substr(3);
  if (code.starts_with("Digit")) return code.substr(5);
  return code;
}

}  // namespace

std::string label(const std::vector<Key>& keys) {
  // A push-to-talk key that is itself a Ctrl key holds Ctrl already: "Right Ctrl", not
  // "Right Ctrl+Ctrl".
  const bool fn_is_ctrl = platform::keys::keysym_is_ctrl(platform::keys::ptt_keysym()) &&
                          std::ranges::any_of(keys, [](const Key& k) { return k.kind == Key::Kind::Fn; });
  std::vector<std::string> parts;
  // The push-to-talk key is written after the modifiers, like a key: "Ctrl+F13".
  for (auto kind : {Key::Kind::Ctrl, Key::Kind::Alt, Key::Kind::Shift, Key::Kind::Cmd, Key::Kind::Fn}) {
    if (kind == Key::Kind::Ctrl && fn_is_ctrl) continue;
    for (const auto& k : keys)
      if (k.kind == kind) parts.push_back(symbol(kind));
  }
  for (const auto& k : keys)
    if (k.kind == Key::Kind::Code) parts.emplace_back(key_name(k.code));
  return fmt::format("{}", fmt::join(parts, "+"));
}

std::vector<Key> keys_of_chord(bool ctrl, bool alt, bool shift, bool cmd, std::string_view key) {
  std::vector<Key> keys;
  for (auto [held, kind] : {std::pair{ctrl, Key::Kind::Ctrl}, {alt, Key::Kind::Alt}, {shift, Key::Kind::Shift},
                            {cmd, Key::Kind::Cmd}})
    if (held) keys.push_back({kind, Key::Side::Either, {}});
  keys.push_back({Key::Kind::Code, Key::Side::Either, std::string(key)});
  return keys;
}

std::optional<std::string> refuse(const std::vector<Key>& keys, bool cancel) {
  constexpr std::size_t kMaxKeys = 3;
  if (keys.empty()) return std::string("no keys pressed");
  const std::string text = label(keys);
  if (keys.size() > kMaxKeys)
    return fmt::format("{} is {} keys — a shortcut is at most {}", text, keys.size(), kMaxKeys);
  const bool has_modifier = std::ranges::any_of(
      keys, [](const Key& k) { return k.kind != Key::Kind::Code && k.kind != Key::Kind::Shift; });
  if (!cancel && !has_modifier)
    return fmt::format("{} needs {}, Ctrl, Alt or Super — without one it would swallow typing in every app", text,
                       platform::keys::ptt_key_label());
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i].kind != Key::Kind::Code && keys[i].kind == keys[j].kind)
        return fmt::format("{} holds left and right {} — they are one key, not two", text, symbol(keys[i].kind));
  return std::nullopt;
}

std::vector<std::vector<Key>> ptt_chords(std::string_view word) {
  const Key fn{Key::Kind::Fn, Key::Side::Either, {}};
  const Key ctrl{Key::Kind::Ctrl, Key::Side::Either, {}};
  if (word == "fn") return {{fn}};
  if (word == "both" || word == "fn_or_fn_control") return {{fn}, {fn, ctrl}};
  return {{fn, ctrl}};
}

std::optional<Overlap> overlap_with_ptt(const std::vector<Key>& a, const std::vector<Key>& b) {
  auto set_of = [](const std::vector<Key>& keys) {
    std::set<std::pair<int, std::string>> s;
    for (const auto& k : keys) s.emplace(static_cast<int>(k.kind), k.kind == Key::Kind::Code ? k.code : std::string());
    return s;
  };
  const auto sa = set_of(a), sb = set_of(b);
  if (sa.empty() || sb.empty()) return std::nullopt;
  const bool a_in_b = std::ranges::includes(sb, sa), b_in_a = std::ranges::includes(sa, sb);
  if (!a_in_b && !b_in_a) return std::nullopt;
  const Overlap::Kind kind = a_in_b && b_in_a ? Overlap::Kind::Same : b_in_a ? Overlap::Kind::Superset : Overlap::Kind::Subset;
  return Overlap{label(a), label(b), kind};
}

std::optional<std::string> ptt_self_overlap(std::string_view word) {
  const auto lists = ptt_chords(word);
  for (std::size_t i = 0; i < lists.size(); ++i)
    for (std::size_t j = i + 1; j < lists.size(); ++j) {
      auto o = overlap_with_ptt(lists[j], lists[i]);
      if (!o) continue;
      // A push-to-talk key that is itself a Ctrl key makes both lists one key.
      if (o->a == o->b) o->kind = Overlap::Kind::Same;
      switch (o->kind) {
        case Overlap::Kind::Same:
          return fmt::format("{} is the push-to-talk key itself — both would fire on one press", o->a);
        case Overlap::Kind::Superset:
          return fmt::format("{} overlaps {}: holding {} also holds {}, so the {} hold arms first", o->a, o->b, o->a,
                             o->b, o->b);
        case Overlap::Kind::Subset:
          return fmt::format("{} overlaps {}: every {} hold starts as a {} hold", o->a, o->b, o->b, o->a);
      }
    }
  return std::nullopt;
}

std::optional<std::string> hold_key_refusal(std::string_view keysym, std::string_view word,
                                            const std::vector<hotkey_table::ActionChord>& chords) {
  const std::string label = platform::keys::keysym_label(keysym);
  if (!platform::keys::keysym_known(keysym))
    return fmt::format("{} is not a key this desktop knows — press the key you want to hold", keysym);
  if (platform::keys::keysym_acts_in_apps(keysym))
    return fmt::format(
        "{} types or acts in the app you are writing in, which still gets the key while you hold it — pick a key "
        "that does nothing there: an F-key, Pause, Scroll Lock, Insert, Menu, or a right-hand Ctrl, Alt or Super",
        label);
  // The chords the hold itself presses: the key alone, and with Ctrl.
  const bool alone = word == "fn" || word == "globe" || word == "both" || word == "fn_or_fn_control";
  const bool with_ctrl = word != "fn" && word != "globe";
  for (const auto& c : chords) {
    const unsigned long sym = platform::keysym_of_code(c.chord.key);
    if (sym == 0 || sym != platform::keys::keysym_value(keysym)) continue;
    const auto& m = c.chord.mods;
    if (m.alt || m.shift || m.cmd) continue;
    if ((!m.ctrl && alone) || (m.ctrl && with_ctrl))
      return fmt::format("Holding {} would also press {}, the {} chord — pick another hold key, or change that chord first",
                         platform::keys::hold_label(word, keysym), c.label, hotkey_table::title(c.action));
  }
  return std::nullopt;
}

}  // namespace hotkeys::shortcuts::validate
