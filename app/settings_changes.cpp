#include "app/settings_changes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/logging.h"
#include "base/text.h"
#include "platform/global_shortcuts.h"
#include "platform/key_names.h"

namespace app::settings_changes {
namespace {

constexpr std::string_view kTarget = "murmel::settings";
constexpr std::string_view kPillTarget = "murmel::ui::float_pill";
constexpr std::string_view kCancelRefusal = "finish the current take, then change the cancel key";

using base::AppSettings;
using base::ChordSetting;
using dispatcher::CommandError;
using hotkeys::hotkey_table::BindingAction;
using hotkeys::hotkey_table::LabeledChord;

// One chord already swapped during a save, for the rollback.
struct Applied {
  BindingAction action;
  LabeledChord previous;
};

struct Change {
  BindingAction action;
  LabeledChord chord;
};

bool smoke(const Hooks& hooks) { return hooks.smoke_armed && hooks.smoke_armed(); }

// Whether chords go to the system: never in a smoke run, and not in a build without
// a global-shortcut facility, where the chord is only recorded as the one in force.
bool registers_chords(const Hooks& hooks) {
  const auto& ops = hooks.shortcuts;
  return !smoke(hooks) && ops.is_registered && ops.register_chord && ops.unregister_chord;
}

// Puts chords, file and record back as they were before the save.
CommandError roll_back(CommandError error, const std::vector<Applied>& applied, bool dictate_rebound,
                       const AppSettings& old, app::AppState& state, const Hooks& hooks) {
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    const LabeledChord active = hotkeys::hotkey_table::active_chord(it->action);
    if (registers_chords(hooks))
      if (auto r = hotkeys::hotkey_table::swap_chord(active.chord, it->previous.chord, hooks.shortcuts); !r)
        base::logging::warn(kTarget, "{} rollback to {} failed: {}", hotkeys::hotkey_table::title(it->action),
                            it->previous.label, r.error());
    hotkeys::hotkey_table::set_active_chord(it->action, it->previous.chord, it->previous.label);
  }
  if (dictate_rebound && hooks.rebind_dictate)
    if (auto r = hooks.rebind_dictate(hotkeys::hotkey_table::resolve_dictate(old.dictate_toggle)); !r)
      base::logging::warn(kTarget, "dictate chord rollback failed: {}", r.error());
  if (auto r = hooks.persist(old); !r) base::logging::warn(kTarget, "settings rollback persist failed: {}", r.error());
  state.settings.set(old);
  return error;
}

bool is_recording(app::AppState& state) {
  return state.is_recording.get();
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

  // 1-2. Values the page cannot change, or that follow from others.
  next.legacy_json_migrated = old.legacy_json_migrated;
  next.cleanup_level_set_by_user = old.cleanup_level_set_by_user || next.cleanup_level != old.cleanup_level;
  next.dictation_proven = old.dictation_proven || next.dictation_proven;
  next.hold_key = std::string(base::text::trim(next.hold_key));
  next.hotkey_label = platform::keys::hold_label(next.ptt_binding, platform::keys::effective_keysym(next.hold_key));

  // 3. The dictate toggle.
  const bool dictate_changed = next.dictate_toggle != old.dictate_toggle;
  if (dictate_changed && next.dictate_toggle) {
    if (auto r = hotkeys::chord_from_setting(*next.dictate_toggle); !r)
      return std::unexpected(CommandError::refused(r.error()));
    if (auto why = hotkeys::hotkey_table::reserved_chord_reason(*next.dictate_toggle, false))
      return std::unexpected(CommandError::refused(*why));
  }

  // 4. No two actions may share a chord.
  const LabeledChord dictate = hotkeys::hotkey_table::resolve_dictate(next.dictate_toggle);
  const std::pair<BindingAction, const std::optional<ChordSetting>*> keyed[] = {
      {BindingAction::RecordMeeting, &next.meeting_chord}, {BindingAction::Cancel, &next.cancel_chord},
      {BindingAction::HandsFreeToggle, &next.hands_free_chord}, {BindingAction::CopyLast, &next.copy_last_chord},
      {BindingAction::OpenScratchpad, &next.scratchpad_chord}};
  std::vector<hotkeys::hotkey_table::ActionChord> all = {{BindingAction::DictateToggle, dictate.chord, dictate.label}};
  for (auto [action, setting] : keyed) {
    auto r = hotkeys::hotkey_table::resolve(action, *setting);
    all.push_back({action, r.chord, r.label});
  }
  if (auto clash = hotkeys::hotkey_table::check_distinct(all)) return std::unexpected(CommandError::refused(*clash));
  // The key held to talk: one this desktop knows, that does nothing in apps, and whose
  // hold presses none of the chords.
  if (!next.hold_key.empty() || next.hold_key != old.hold_key || next.ptt_binding != old.ptt_binding) {
    const std::string key = platform::keys::effective_keysym(next.hold_key);
    if (auto why = hotkeys::shortcuts::validate::hold_key_refusal(key, next.ptt_binding, all))
      return std::unexpected(CommandError::refused(*why));
  }

  // 5. The other swappable chords, in a fixed order.
  const std::pair<BindingAction, std::optional<ChordSetting> AppSettings::*> swappable[] = {
      {BindingAction::RecordMeeting, &AppSettings::meeting_chord},
      {BindingAction::HandsFreeToggle, &AppSettings::hands_free_chord},
      {BindingAction::CopyLast, &AppSettings::copy_last_chord},
      {BindingAction::OpenScratchpad, &AppSettings::scratchpad_chord}};
  std::vector<Change> changes;
  for (auto [action, member] : swappable) {
    const auto& now = next.*member;
    if (now == old.*member) continue;
    if (!now) {
      changes.push_back({action, hotkeys::hotkey_table::resolve(action, std::nullopt)});
      continue;
    }
    auto r = hotkeys::hotkey_table::chord_for_action(action, *now);
    if (!r) return std::unexpected(CommandError::refused(r.error()));
    changes.push_back({action, *r});
  }

  // 6. The cancel key, which a running take holds.
  std::optional<LabeledChord> cancel;
  if (next.cancel_chord != old.cancel_chord) {
    if (!next.cancel_chord) {
      cancel = hotkeys::hotkey_table::default_chord(BindingAction::Cancel);
    } else {
      auto r = hotkeys::hotkey_table::chord_for_action(BindingAction::Cancel, *next.cancel_chord);
      if (!r) return std::unexpected(CommandError::refused(r.error()));
      cancel = *r;
    }
    if (is_recording(state)) return std::unexpected(CommandError::refused(std::string(kCancelRefusal)));
  }

  // 7-8. Persist, then swap the record in.
  if (auto r = hooks.persist(next); !r) return std::unexpected(CommandError::failed(r.error()));
  state.settings.set(next);

  // 9. Re-bind the dictate toggle.
  bool dictate_rebound = false;
  if (dictate_changed && !smoke(hooks) && hooks.rebind_dictate) {
    if (auto r = hooks.rebind_dictate(dictate); !r)
      return std::unexpected(roll_back(chord_rebind_error(dictate.label, r.error()), {}, false, old, state, hooks));
    dictate_rebound = true;
  }

  // 10. Swap the other changed chords.
  std::vector<Applied> applied;
  for (const auto& change : changes) {
    const LabeledChord active = hotkeys::hotkey_table::active_chord(change.action);
    if (registers_chords(hooks)) {
      if (auto r = hotkeys::hotkey_table::swap_chord(active.chord, change.chord.chord, hooks.shortcuts); !r)
        return std::unexpected(roll_back(chord_rebind_error(change.chord.label, r.error()), applied, dictate_rebound,
                                         old, state, hooks));
      hotkeys::hotkey_table::set_chord_status(change.action, hotkeys::hotkey_table::RegistrationStatus::registered());
    }
    base::logging::info(kTarget, "{} chord → {}", hotkeys::hotkey_table::title(change.action), change.chord.label);
    hotkeys::hotkey_table::set_active_chord(change.action, change.chord.chord, change.chord.label);
    applied.push_back({change.action, active});
  }

  // 11. The cancel key, unless a take started since step 6.
  if (cancel) {
    const bool refused = state.is_recording.with([&](bool& recording) {
      if (recording) return true;
      hotkeys::hotkey_table::set_active_cancel(cancel->chord, cancel->label);
      return false;
    });
    if (refused)
      return std::unexpected(roll_back(CommandError::refused(std::string(kCancelRefusal)), applied, dictate_rebound,
                                       old, state, hooks));
    base::logging::info(kTarget, "cancel key → {}", cancel->label);
  }

  // From here on the settings are saved and applied; side effects that fail are
  // logged, never reported as a failed save.
  // 12. The tray's meeting item.
  const bool meeting_applied =
      std::ranges::any_of(applied, [](const Applied& a) { return a.action == BindingAction::RecordMeeting; });
  if (meeting_applied && hooks.set_meeting_accelerator)
    if (auto r = hooks.set_meeting_accelerator(hotkeys::hotkey_table::meeting_accelerator(next.meeting_chord)); !r)
      base::logging::warn(kTarget, "tray meeting accelerator update failed: {}", r.error());

  // 13. Tell the pages.
  if (hooks.emitter) (void)hooks.emitter->emit("settings", base::encode_settings_value(next));

  // 14-15. The pill: where it sits and whether it shows.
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

  // 16-18. Key bindings and launch at login. The hold key first: the listeners and the
  // labels read it.
  if (next.hold_key != old.hold_key) {
    platform::keys::set_chosen_keysym(next.hold_key);
    base::logging::info(kTarget, "hold key → {}", platform::keys::ptt_keysym());
  }
  if (hooks.set_ptt_binding) hooks.set_ptt_binding(ptt_binding_from_setting(next.ptt_binding));
  if (hooks.set_command_binding) hooks.set_command_binding(command_binding_from_setting(next.command_binding));
  apply_autostart(hooks.autostart, next.autostart);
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
