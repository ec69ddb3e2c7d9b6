#pragma once
// Turning a settings request from the pages into a consistent new state: validate
// (above all the global chords), persist atomically, swap into the shared state, then
// apply the side effects. A chord the system refuses after the record was saved rolls
// the chords, the file and the in-memory record back.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/settings_file.h"
#include "base/events.h"
#include "base/settings.h"
#include "hotkeys/hotkey_table.h"

namespace app::settings_changes {

enum class PillPosition { Bottom, Left, Right };
// "left" and "right" exactly; anything else is the bottom.
PillPosition pill_position_from_setting(std::string_view text);
std::string_view display(PillPosition position);  // "Bottom", "Left", "Right"

enum class PttBinding { Fn, FnControl, FnOrFnControl };
PttBinding ptt_binding_from_setting(std::string_view text);
enum class CommandBinding { Command, Option, Off };
CommandBinding command_binding_from_setting(std::string_view text);

// The hold label of a push-to-talk setting over the platform's push-to-talk key:
// "Right Ctrl" by default, "F13", "Ctrl+F13" or "F13 / Ctrl+F13" for another key.
std::string hotkey_label_for(std::string_view ptt_binding);

// The settings with the key the person pressed on the Shortcut tab as the hold key: its
// W3C `code` and `key`, and whether Ctrl was held with it. Alone it is held alone; with
// Ctrl it is held with Ctrl; a Ctrl key keeps the binding it had. The error is a
// sentence for a key with no name here. Checked and applied by save_settings.
std::expected<base::AppSettings, std::string> with_pressed_hold_key(base::AppSettings settings, std::string_view code,
                                                                    std::string_view key, bool ctrl);

// Launch at login.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// Launch at login as a desktop entry in `<config>/autostart/<name>.desktop`, the
// freedesktop.org autostart location.
class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry_path, std::filesystem::path executable, std::string app_name);
  // `$XDG_CONFIG_HOME/autostart` (else `~/.config/autostart`) / `<file_stem>.desktop`.
  static std::filesystem::path default_entry_path(std::string_view file_stem);
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

 private:
  std::filesystem::path entry_path_;
  std::filesystem::path executable_;
  std::string app_name_;
};

// The `Exec` value that runs `program` with no arguments, quoted for a desktop entry;
// an error for a path that cannot be written there (control characters).
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program);

// Brings launch at login in line with `enabled`; nothing when `autostart` is null (no
// launch-at-login facility). Failures are logged only.
void apply_autostart(Autostart* autostart, bool enabled);

// The normalised language choice of a settings record.
struct LanguageChoice {
  std::string primary;
  std::vector<std::string> set;
  bool auto_detect = true;
};

// What a settings change reaches outside the settings record. Unset hooks stand for
// facilities this build does not have and are skipped.
struct Hooks {
  // Writes the record to the settings file.
  std::function<std::expected<void, std::string>(const base::AppSettings&)> persist = app::persist_settings;
  // The global-shortcut facility; left unset in a build without one.
  hotkeys::hotkey_table::ShortcutOps shortcuts;
  // Re-registers the dictate toggle and records it as active.
  std::function<std::expected<void, std::string>(const hotkeys::hotkey_table::LabeledChord&)> rebind_dictate;
  // Sets the tray's meeting item accelerator; unset while the tray has no such item.
  std::function<std::expected<void, std::string>(const std::string&)> set_meeting_accelerator;
  base::events::Emitter* emitter = nullptr;
  // Stores the pill position and moves the pill there.
  std::function<void(PillPosition)> place_pill;
  std::function<std::expected<void, std::string>()> show_pill;
  std::function<void()> hide_pill;
  std::function<void(PttBinding)> set_ptt_binding;
  std::function<void(CommandBinding)> set_command_binding;
  Autostart* autostart = nullptr;
  // Smoke runs must never touch the system's shortcuts.
  std::function<bool()> smoke_armed;
  // Normalises a language choice (codes the speech service supports, primary first,
  // at most four).
  std::function<LanguageChoice(const std::string& primary, const std::vector<std::string>& set, bool auto_detect)>
      language_prefs;
};

// The error of a chord the system would not register: "refused" when another program
// already holds it, else "command_failed". Logged.
dispatcher::CommandError chord_rebind_error(std::string_view label, std::string_view failure);
// What a shortcut facility reports (within its failure text) for a chord another
// program already holds.
inline constexpr std::string_view kChordTakenMarker = "chord already taken";

// Saves a whole settings record sent by the settings page.
std::expected<void, dispatcher::CommandError> save_settings(app::AppState& state, base::AppSettings incoming,
                                                            const Hooks& hooks);

// Saves the dictation languages; answers the whole updated record.
std::expected<base::AppSettings, std::string> set_dictation_languages(app::AppState& state, const std::string& primary,
                                                                      const std::vector<std::string>& set,
                                                                      bool auto_detect, const Hooks& hooks);

}  // namespace app::settings_changes
