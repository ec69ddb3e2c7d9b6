#pragma once
// The health of the two keyboard paths that start a take without the mouse: the
// dictate-toggle chord and the push-to-talk key listener. One process-wide record,
// change notification, the warning line shown when a path is broken, and the small
// procedures that arm both at launch and move the dictate toggle. The operating system
// and the application are reached only through the four interfaces below.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hotkeys/hotkey_table.h"

namespace hotkeys {

using hotkey_table::Chord;
using hotkey_table::LabeledChord;
using CarbonStatus = hotkey_table::RegistrationStatus;

// {"state": "notAttempted" | "registered" | "failed", "reason": ... (failed only)}
nlohmann::ordered_json to_json(const CarbonStatus& s);

struct FnTapStatus {
  enum class State { NotAttempted, Delivering, ArmedNoDelivery, Blocked, SecureInput };
  State state = State::NotAttempted;
  std::string text;  // the reason (Blocked) or the holder (SecureInput)

  static FnTapStatus delivering() { return {State::Delivering, {}}; }
  static FnTapStatus armed_no_delivery() { return {State::ArmedNoDelivery, {}}; }
  static FnTapStatus blocked(std::string reason) { return {State::Blocked, std::move(reason)}; }
  static FnTapStatus secure_input(std::string holder) { return {State::SecureInput, std::move(holder)}; }
  bool operator==(const FnTapStatus&) const = default;
  bool armed() const { return state == State::Delivering || state == State::ArmedNoDelivery; }
  // Delivering, or Blocked("reason").
  std::string debug_text() const;
};
nlohmann::ordered_json to_json(const FnTapStatus& s);

struct HotkeysStatus {
  CarbonStatus carbon;
  FnTapStatus fn_tap;
  bool operator==(const HotkeysStatus&) const = default;
};
// {"carbon": ..., "fnTap": ...}
nlohmann::ordered_json to_json(const HotkeysStatus& s);

enum class HotkeyEdge { Press, Release };
enum class HotkeySource { Carbon, FnTap };
enum class TakeAction { Start, Stop, Ignore };
std::string_view debug_text(HotkeyEdge e);
std::string_view debug_text(HotkeySource s);
std::string_view debug_text(TakeAction a);

// Registers chords with the system's global-shortcut facility.
class CarbonRegistrar {
 public:
  virtual ~CarbonRegistrar() = default;
  virtual std::expected<void, std::string> register_chord(const Chord& chord) = 0;
  virtual std::expected<void, std::string> unregister_chord(const Chord& chord) = 0;
  virtual bool is_registered(const Chord& chord) = 0;
};

// Where status changes go.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void carbon(const CarbonStatus& status) = 0;
  virtual void fn_tap(const FnTapStatus& status) = 0;
  virtual FnTapStatus current_fn_tap() = 0;
};

// What the system says about the grants the key listener needs.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  virtual bool accessibility() = 0;
  virtual bool input_monitoring() = 0;
  bool tap_plausible() { return accessibility() || input_monitoring(); }
};

// Arms the push-to-talk key listener.
class TapEventSource {
 public:
  virtual ~TapEventSource() = default;
  // True: installed and reporting its own status; false: installed but not
  // delivering; an error text: it cannot run.
  virtual std::expected<bool, std::string> install() = 0;
};

HotkeysStatus status();
void set_carbon_status(const CarbonStatus& s);
void set_fn_tap_status(const FnTapStatus& s);
// Called (outside every lock, on the changing thread) after each change of the status
// or the dictate chord in force. Only the first installation counts.
void on_status_change(std::function<void()> callback);

LabeledChord active_dictate();
void set_active_dictate(const Chord& chord, const std::string& label);

// The listener's status as the user sees it: Secure Input outranks everything.
FnTapStatus effective_fn_tap(const FnTapStatus& raw, bool secure_blocked, const std::optional<std::string>& holder);

// The warning line when no key path works as it should; none when the user has one.
// `named` puts the running copy's name in place of the product word (identity when
// empty).
std::optional<std::string> degraded_line(const CarbonStatus& carbon, const FnTapStatus& effective,
                                         bool tap_plausible, std::string_view dictate_label,
                                         const std::function<std::string(std::string)>& named = {});

// Arms the listener unless it already is; true when an install was tried.
bool attempt_tap(PermissionProbe& probe, TapEventSource& source, StatusSink& sink);
void arm_at_launch(const Chord& dictate, CarbonRegistrar& registrar, PermissionProbe& probe, TapEventSource& source,
                   StatusSink& sink);
// Moves the dictate toggle; the error is a user sentence.
std::expected<void, std::string> rebind(CarbonRegistrar& registrar, const Chord& old_chord, std::string_view old_label,
                                        const Chord& new_chord, std::string_view new_label, StatusSink& sink);
std::expected<void, std::string> rebind_and_activate(CarbonRegistrar& registrar, const Chord& new_chord,
                                                     const std::string& new_label, StatusSink& sink);

// Milliseconds since the process's hotkey clock was first read.
std::uint64_t clock_ms();

// Back to the state of a fresh process (tests): both statuses NotAttempted, no dictate
// chord recorded. The change callback stays.
void reset_for_tests();

}  // namespace hotkeys
