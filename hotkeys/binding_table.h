#pragma once
// The settings page's table of key bindings: one row per action with the key it is set
// to, whether it works now and why not, and the key that actually starts it. The
// push-to-talk rows tell a missing listen grant apart from a stale one, a listener that
// has not seen a key yet, one the system paused, and a grant record that could not be
// read.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hotkeys/hotkeys.h"
#include "platform/global_shortcuts.h"
#include "platform/session.h"

namespace hotkeys::hotkey_table {


struct BindingStatus {
  enum class State {
    Works,
    Ready,
    NeedsInputMonitoring,
    StaleGrant,
    NeedsInputMonitoringUnverified,
    GrantCheckFailed,
    Conflict,
    SecureInput,
    Paused,
    DuringTakeOnly,
    NotStarted,
    // The desktop binds the key itself (its shortcut portal): it has not answered yet,
    // or it answered and left this key out, so nothing delivers it.
    WaitingForDesktop,
    NotBoundByDesktop,
    // The key reaches us through the desktop's own bindings or shortcut service, and
    // none has arrived yet: nothing here can tell whether it is bound.
    AwaitingDesktop,
  };
  State state = State::NotStarted;
  std::string detail;  // GrantCheckFailed, Conflict, SecureInput; AwaitingDesktop: "portal" or "bindings"
  bool operator==(const BindingStatus&) const = default;
  // The short text on the row.
  std::string chip() const;
};
nlohmann::ordered_json to_json(const BindingStatus& s);

struct BindingRow {
  BindingAction action;
  std::string title;
  std::string key;
  BindingStatus status;
  std::string chip;
  std::optional<std::string> live_key;
  bool fallback = false;
  std::optional<std::string> note;
};
nlohmann::ordered_json to_json(const BindingRow& r);

struct ExtraInput {
  BindingAction action;
  std::string label;
  RegistrationStatus status;
};

struct TableInputs {
  hotkeys::FnTapStatus fn_tap;  // effective (Secure Input applied)
  std::string hotkey_label = "Right Ctrl";
  std::string dictate_label;
  std::string cancel_label;
  std::string meeting_label;
  std::vector<ExtraInput> extras;
  std::vector<std::pair<BindingAction, std::string>> notes;
  RegistrationStatus dictate_status;
  RegistrationStatus meeting_status;
  bool input_monitoring = false;
  // What the desktop said of each action's key, where the desktop binds keys; an action
  // not listed is bound by its registration alone.
  std::vector<std::pair<BindingAction, platform::DesktopBinding>> desktop;
  // How the hold key reaches the program on this desktop.
  platform::KeyMechanism keys = platform::KeyMechanism::X11Grabs;
};

BindingStatus fn_binding_status(const TableInputs& in);
// Eight rows, in action order.
std::vector<BindingRow> binding_table(const TableInputs& in);
// The fixed-width text table of the rows, for the log.
std::string debug_dump(const std::vector<BindingRow>& rows);
// {"rows", "liveDictateKey", "dump"}
nlohmann::ordered_json bindings_report(const std::vector<BindingRow>& rows);

}  // namespace hotkeys::hotkey_table
