#include "app/settings_changes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/logging.h"
#include "base/text.h"
#include "hotkeys/chord_changes.h"
#include "platform/global_shortcuts.h"
#include "platform/key_names.h"

namespace app::settings_changes {
namespace {

constexpr std::string_view kTarget = "murmel::settings";
constexpr std::string_view kPillTarget = "murmel::ui::float_pill";
constexpr std::string_view kCancelRefusal = "finish the current take, then change the cancel key";

using base::AppSettings;
using dispatcher::CommandError;
using hotkeys::hotkey_table::BindingAction;
using hotkeys::hotkey_table::LabeledChord;

// One chord already swapped during a save, for the rollback.
struct Applied {
  BindingAction action;
  LabeledChord previous;
};

// What a save has changed outside the record so far, to be undone when a later step
// fails.
struct Undo {
  const AppSettings& old;
  bool dictate_rebound = false;
  std::vector<Applied> applied;
};

bool smoke(const Hooks& hooks) { return hooks.smoke_armed && hooks.smoke_armed(); }

// Whether chords go to the system: never in a smoke run, and not in a build without
// a global-shortcut facility, where the chord is only recorded as the one in force.
bool registers_chords(const Hooks& hooks) {
  const auto& ops = hooks.shortcuts;
  return !smoke(hooks) && ops.is_registered && ops.register_chord && ops.unregister_chord;
}

// Puts chords, file and record back as they were before the save.
CommandError roll_back(CommandError error, const Undo& undo, app::AppState& state, const Hooks& hooks) {
  for (auto it = undo.applied.rbegin(); it != undo.applied.rend(); ++it) {
    const LabeledChord active = hotkeys::hotkey_table::active_chord(it->action);
    if (registers_chords(hooks))
      if (auto r = hotkeys::hotkey_table::swap_chord(active.chord, it->previous.chord, hooks.shortcuts); !r)
        base::logging::warn(kTarget, "{} rollback to {} failed: {}", hotkeys::hotkey_table::title(it->action),
                            it->previous.label, r.error());
    hotkeys::hotkey_table::set_active_chord(it->action, it->previous.chord, it->previous.label);
  }
  if (undo.dictate_rebound && hooks.rebind_dictate)
    if (auto r = hooks.rebind_dictate(hotkeys::hotkey_table::resolve_dictate(undo.old.dictate_toggle)); !r)
      base::logging::warn(kTarget, "dictate chord rollback failed: {}", r.error());
  if (auto r = hooks.persist(undo.old); !r)
    base::logging::warn(kTarget, "settings rollback persist failed: {}", r.error());
  state.settings.set(undo.old);
  return error;
}

bool is_recording(app::AppState& state) {
  return state.is_recording.get();
}

// The record as sent, with the values the page cannot change carried over from `old`
// and those that follow from others worked out.
AppSettings with_carried_values(AppSettings next, const AppSettings& old) {
  next.legacy_json_migrated = old.legacy_json_migrated;
  next.cleanup_level_set_by_user = old.cleanup_level_set_by_user || next.cleanup_level != old.cleanup_level;
  next.dictation_proven = old.dictation_proven || next.dictation_proven;
  next.hold_key = std::string(base::text::trim(next.hold_key));
  next.hotkey_label = platform::keys::hold_label(next.ptt_binding, platform::keys::effective_keysym(next.hold_key));
  return next;
}

// Re-binds the dictate toggle when the record changed it (never in a smoke run).
std::expected<void, CommandError> rebind_dictate(const hotkeys::chord_changes::ChordPlan& plan, const Hooks& hooks,
                                                 Undo& undo) {
  if (!plan.dictate_changed || smoke(hooks) || !hooks.rebind_dictate) return {};
  if (auto r = hooks.rebind_dictate(plan.dictate); !r)
    return std::unexpected(chord_rebind_error(plan.dictate.label, r.error()));
  undo.dictate_rebound = true;
  return {};
}

// Swaps each changed chord in, registering it where chords go to the system.
std::expected<void, CommandError> swap_changed_chords(const std::vector<hotkeys::chord_changes::ChordChange>& changes,
                                                      const Hooks& hooks, Undo& undo) {
  for (const auto& change : changes) {
    const LabeledChord active = hotkeys::hotkey_table::active_chord(change.action);
    if (registers_chords(hooks)) {
      if (auto r = hotkeys::hotkey_table::swap_chord(active.chord, change.chord.chord, hooks.shortcuts); !r)
        return std::unexpected(chord_rebind_error(change.chord.label, r.error()));
      hotkeys::hotkey_table::set_chord_status(change.action, hotkeys::hotkey_table::RegistrationStatus::registered());
    }
    base::logging::info(kTarget, "{} chord → {}", hotkeys::hotkey_table::title(change.action), change.chord.label);
    hotkeys::hotkey_table::set_active_chord(change.action, change.chord.chord, change.chord.label);
    undo.applied.push_back({change.action, active});
  }
  return {};
}

// Records the new cancel key, unless a take started since the save was checked: the
// take holds the key it registered.
std::expected<void, CommandError> swap_cancel_key(const std::optional<LabeledChord>& cancel, app::AppState& state) {
  if (!cancel) return {};
  const bool refused = state.is_recording.with([&](bool& recording) {
    if (recording) return true;
    hotkeys::hotkey_table::set_active_cancel(cancel->chord, cancel->label);
    return false;
  });
  if (refused) return std::unexpected(CommandError::refused(std::string(kCancelRefusal)));
  base::logging::info(kTarget, "cancel key → {}", cancel->label);
  return {};
}

// The tray's meeting item shows the meeting chord once it was swapped.
void update_tray_meeting_item(const std::vector<Applied>& applied, const AppSettings& next, const Hooks& hooks) {
  const bool meeting_applied =
      std::ranges::any_of(applied, [](const Applied& a) { return a.action == BindingAction::RecordMeeting; });
  if (meeting_applied && hooks.set_meeting_accelerator)
    if (auto r = hooks.set_meeting_accelerator(hotkeys::hotkey_table::meeting_accelerator(next.meeting_chord)); !r)
      base::logging::warn(kTarget, "tray meeting accelerator update failed: {}", r.error());
}

// The pill: where it sits, and whether it shows (not while snoozed, and never hidden
// under a running take).
void place_and_show_pill(const AppSettings& next, app::AppState& state, const Hooks& hooks) {
  const PillPosition position = pill_position_from_setting(next.pill_position);
  base::logging::info(kPillTarget, "pill position → {}", display(position));
  if (hooks.place_pill) hooks.place_pill(position);
  const auto hidden_until = state.pill_hide.deadline();
  const bool snooze_over = !hidden_until || *hidden_until <= std::chrono::steady_clock::now();
  if (snooze_over && next.show_floating_pill) {
    if (hooks.show_pill)
      if (auto r = hooks.show_pill(); !r)
        base::logging::warn(kTarget, "settings saved, but the pill could not be shown: {}", r.error());
  } else if (!is_recording(state) && hooks.hide_pill) {
    hooks.hide_pill();
  }
}

// Key bindings and launch at login. The hold key first: the listeners and the labels
// read it.
void apply_keys_and_login(const AppSettings& old, const AppSettings& next, const Hooks& hooks) {
  if (next.hold_key != old.hold_key) {
    platform::keys::set_chosen_keysym(next.hold_key);
    base::logging::info(kTarget, "hold key → {}", platform::keys::ptt_keysym());
  }
  if (hooks.set_ptt_binding) hooks.set_ptt_binding(ptt_binding_from_setting(next.ptt_binding));
  if (hooks.set_command_binding) hooks.set_command_binding(command_binding_from_setting(next.command_binding));
  apply_autostart(hooks.autostart, next.autostart);
}

}  // namespace

PillPosition pill_position_from_setting(std::string_view text) {
  if (text == "left") return PillPosition::Left;
  if (text == "right") return PillPosition::Right;
  return PillPosition::Bottom;
}

std::string_view display(PillPosition position) {
  switch (position) {
    case PillPosition::Left: return "Left";
    case PillPosition::Right: return "Right";
    case PillPosition::Bottom: break;
  }
  return "Bottom";
}

PttBinding ptt_binding_from_setting(std::string_view text) {
  if (text == "fn" || text == "globe") return PttBinding::Fn;
  if (text == "both" || text == "fn_or_fn_control") return PttBinding::FnOrFnControl;
  return PttBinding::FnControl;
}

CommandBinding command_binding_from_setting(std::string_view text) {
  if (text == "alt" || text == "option") return CommandBinding::Option;
  if (text == "off" || text == "none") return CommandBinding::Off;
  return CommandBinding::Command;
}

std::string hotkey_label_for(std::string_view ptt) { return platform::keys::hold_label(ptt); }

std::expected<base::AppSettings, std::string> with_pressed_hold_key(base::AppSettings s, std::string_view code,
                                                                    std::string_view key, bool ctrl) {
  auto keysym = platform::keys::keysym_of_recorded_key(code, key);
  if (!keysym) return std::unexpected(fmt::format("{} is not a key Murmel can listen for — pick another key", code));
  if (!platform::keys::keysym_is_ctrl(*keysym)) s.ptt_binding = ctrl ? "fn_control" : "fn";
  s.hold_key = *keysym;
  return s;
}

CommandError chord_rebind_error(std::string_view label, std::string_view failure) {
  base::logging::warn(kTarget, "chord rebind to {} failed: {}", label, failure);
  if (failure.find(kChordTakenMarker) != std::string_view::npos ||
      failure.find(platform::kChordTakenText) != std::string_view::npos)
    return CommandError::refused(fmt::format("{} is already used by another app or the desktop — pick another chord", label));
  return CommandError::failed(fmt::format("{} could not be registered: {}", label, failure));
}

std::expected<void, CommandError> save_settings(app::AppState& state, AppSettings next, const Hooks& hooks) {
  const AppSettings old = state.settings.get();
  next = with_carried_values(std::move(next), old);
  auto plan = hotkeys::chord_changes::plan_chord_changes(old, next);
  if (!plan) return std::unexpected(CommandError::refused(plan.error()));
  if (plan->cancel && is_recording(state)) return std::unexpected(CommandError::refused(std::string(kCancelRefusal)));

  if (auto r = hooks.persist(next); !r) return std::unexpected(CommandError::failed(r.error()));
  state.settings.set(next);
  Undo undo{old};
  if (auto r = rebind_dictate(*plan, hooks, undo); !r) return std::unexpected(roll_back(r.error(), undo, state, hooks));
  if (auto r = swap_changed_chords(plan->changes, hooks, undo); !r)
    return std::unexpected(roll_back(r.error(), undo, state, hooks));
  if (auto r = swap_cancel_key(plan->cancel, state); !r) return std::unexpected(roll_back(r.error(), undo, state, hooks));

  // From here on the settings are saved and applied; side effects that fail are
  // logged, never reported as a failed save.
  update_tray_meeting_item(undo.applied, next, hooks);
  if (hooks.emitter) (void)hooks.emitter->emit("settings", base::encode_settings_value(next));
  place_and_show_pill(next, state, hooks);
  apply_keys_and_login(old, next, hooks);
  return {};
}

std::expected<AppSettings, std::string> set_dictation_languages(app::AppState& state, const std::string& primary,
                                                                const std::vector<std::string>& set, bool auto_detect,
                                                                const Hooks& hooks) {
  if (!hooks.language_prefs) return std::unexpected("dictation languages are not available yet");
  const LanguageChoice choice = hooks.language_prefs(primary, set, auto_detect);

  struct Languages {
    std::string language;
    std::vector<std::string> set;
    bool auto_detect;
    bool operator==(const Languages&) const = default;
  };
  const Languages wanted{choice.primary, choice.set, choice.auto_detect};
  Languages before;
  const AppSettings copy = state.settings.with([&](AppSettings& s) {
    before = {s.language, s.language_set, s.language_auto};
    s.language = wanted.language;
    s.language_set = wanted.set;
    s.language_auto = wanted.auto_detect;
    return s;
  });

  if (auto r = hooks.persist(copy); !r) {
    // What is in memory must match what is on disk: put the old languages back,
    // unless another writer has changed them since.
    state.settings.with([&](AppSettings& s) {
      if (Languages{s.language, s.language_set, s.language_auto} != wanted) return;
      s.language = before.language;
      s.language_set = before.set;
      s.language_auto = before.auto_detect;
    });
    return std::unexpected(r.error());
  }
  if (hooks.emitter) (void)hooks.emitter->emit("settings", base::encode_settings_value(copy));
  std::string listed;
  for (const auto& code : copy.language_set) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", code);
  base::logging::info(kTarget, "dictation languages: primary={} set=[{}] auto={}", copy.language, listed,
                      copy.language_auto);
  return copy;
}

// ----- launch at login -----

std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program) {
  const std::string path = program.string();
  std::string quoted = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected(fmt::format("the program path {} cannot be started at login", path));
    // Inside a quoted argument these four are escaped with a backslash; the value is
    // then escaped again as a string (a backslash doubles), and % is a field code.
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

XdgAutostart::XdgAutostart(std::filesystem::path entry_path, std::filesystem::path executable, std::string app_name)
    : entry_path_(std::move(entry_path)), executable_(std::move(executable)), app_name_(std::move(app_name)) {}

std::filesystem::path XdgAutostart::default_entry_path(std::string_view file_stem) {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    config = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    config = std::filesystem::path(home) / ".config";
  else
    config = ".config";
  return config / "autostart" / (std::string(file_stem) + ".desktop");
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  std::error_code ec;
  const bool exists = std::filesystem::exists(entry_path_, ec);
  if (ec) return std::unexpected(ec.message());
  if (!exists) return false;
  auto text = base::fsutil::read_file(entry_path_);
  if (!text) return std::unexpected(text.error());
  // An entry the user switched off in the desktop's own settings counts as off.
  return text->find("\nHidden=true") == std::string::npos &&
         text->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

std::expected<void, std::string> XdgAutostart::enable() {
  auto exec = desktop_exec_value(executable_);
  if (!exec) return std::unexpected(exec.error());
  if (auto r = base::fsutil::create_dirs(entry_path_.parent_path()); !r) return r;
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      app_name_, *exec);
  return base::fsutil::write_file_atomic(entry_path_, entry, 0644);
}

std::expected<void, std::string> XdgAutostart::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_path_, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

void apply_autostart(Autostart* autostart, bool enabled) {
  if (!autostart) return;
  auto now = autostart->is_enabled();
  if (!now)
    base::logging::warn(kTarget, "could not read the launch-at-login state ({}); applying anyway", now.error());
  else if (*now == enabled)
    return;
  auto r = enabled ? autostart->enable() : autostart->disable();
  if (r)
    base::logging::info(kTarget, "launch at login {}", enabled ? "enabled" : "disabled");
  else
    base::logging::warn(kTarget, "could not {} launch at login: {}", enabled ? "enable" : "disable", r.error());
}

}  // namespace app::settings_changes
