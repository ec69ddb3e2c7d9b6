#include "hotkeys/binding_table.h"

#include <fmt/format.h>

#include "base/json_fields.h"
#include "hotkeys/ptt_machine.h"

namespace hotkeys::hotkey_table {
namespace {

using S = BindingStatus::State;
using Tap = hotkeys::FnTapStatus::State;

BindingStatus of_registration(const RegistrationStatus& r) {
  switch (r.state) {
    case RegistrationStatus::State::NotAttempted: return {S::NotStarted, {}};
    case RegistrationStatus::State::Registered: return {S::Works, {}};
    case RegistrationStatus::State::Failed: return {S::Conflict, r.reason};
  }
  return {};
}

// A listener that hears nothing without the listen grant: this desktop keeps no record of
// which programs may listen for keys, so the grant cannot be checked against one.
BindingStatus ungranted_listener() { return {S::NeedsInputMonitoringUnverified, {}}; }

bool serves(const BindingStatus& s) { return s.state == S::Works || s.state == S::Ready || s.state == S::DuringTakeOnly; }

std::string_view state_word(S s) {
  switch (s) {
    case S::Works: return "works";
    case S::Ready: return "ready";
    case S::NeedsInputMonitoring: return "needs_input_monitoring";
    case S::StaleGrant: return "stale_grant";
    case S::NeedsInputMonitoringUnverified: return "needs_input_monitoring_unverified";
    case S::GrantCheckFailed: return "grant_check_failed";
    case S::Conflict: return "conflict";
    case S::SecureInput: return "secure_input";
    case S::Paused: return "paused";
    case S::DuringTakeOnly: return "during_take_only";
    case S::NotStarted: return "not_started";
    case S::WaitingForDesktop: return "waiting_for_desktop";
    case S::NotBoundByDesktop: return "not_bound_by_desktop";
    case S::AwaitingDesktop: return "awaiting_desktop";
  }
  return "";
}

bool has_detail(S s) {
  return s == S::GrantCheckFailed || s == S::Conflict || s == S::SecureInput || s == S::AwaitingDesktop;
}

// Pads `text` with spaces to `width` characters (code points, so the chord symbols
// count as one each).
std::string padded(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

std::string BindingStatus::chip() const {
  switch (state) {
    case S::Works: return "Works";
    case S::Ready: return "Ready";
    case S::NeedsInputMonitoring: return "No key events — the X server refuses raw key events (XInput 2)";
    case S::StaleGrant: return "The key listener stopped — restart Murmel if the key stays dead";
    case S::NeedsInputMonitoringUnverified: return "No key has arrived yet — press it once to check";
    case S::GrantCheckFailed: return fmt::format("Key check failed ({}) — restart Murmel if the key does nothing", detail);
    case S::Conflict: return fmt::format("Conflict: {}", detail);
    case S::SecureInput: return fmt::format("Held back by {} (it grabs the keyboard)", detail);
    case S::Paused: return "Paused by the desktop — re-arming";
    case S::DuringTakeOnly: return "Active during a take";
    case S::NotStarted: return "Not started";
    case S::WaitingForDesktop: return "Waiting for the desktop to bind it";
    case S::NotBoundByDesktop: return "Not bound by the desktop";
    case S::AwaitingDesktop:
      return detail == "portal" ? "Bound through the desktop portal — no key has arrived yet, press it once"
                                : "Bind it in your desktop's keyboard shortcuts to run murmel --ptt press / release "
                                  "(the lines are below), then press it once";
  }
  return {};
}

nlohmann::ordered_json to_json(const BindingStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = state_word(s.state);
  if (has_detail(s.state)) j["detail"] = s.detail;
  return j;
}

nlohmann::ordered_json to_json(const BindingRow& r) {
  nlohmann::ordered_json j;
  j["action"] = json_word(r.action);
  MURMEL_JSON_FIELDS(j, r, title, key);
  j["status"] = to_json(r.status);
  MURMEL_JSON_FIELDS(j, r, chip, live_key, fallback, note);
  return j;
}

BindingStatus fn_binding_status(const TableInputs& in) {
  const auto& f = in.fn_tap;
  // Off the X server the listener's own answers say nothing about the key: it comes
  // through the desktop, and only its arrival shows it works.
  if (in.keys != platform::KeyMechanism::X11Grabs && f.state != Tap::Delivering && f.state != Tap::SecureInput)
    return {S::AwaitingDesktop, in.keys == platform::KeyMechanism::PortalShortcuts ? "portal" : "bindings"};
  switch (f.state) {
    case Tap::NotAttempted: return {S::NotStarted, {}};
    case Tap::Delivering: return {S::Works, {}};
    case Tap::SecureInput: return {S::SecureInput, f.text};
    case Tap::ArmedNoDelivery:
      if (in.input_monitoring) return {S::Ready, {}};
      return ungranted_listener();
    case Tap::Blocked:
      if (in.input_monitoring)
        return f.text.starts_with(ptt::kListenerSwitchedOff) ? BindingStatus{S::Paused, {}}
                                                             : BindingStatus{S::StaleGrant, {}};
      return ungranted_listener();
  }
  return {};
}

std::vector<BindingRow> binding_table(const TableInputs& in) {
  const BindingStatus fn = fn_binding_status(in);
  const BindingStatus dictate = of_registration(in.dictate_status);
  std::optional<std::string> fn_live;
  bool fn_fallback = false;
  if (serves(fn)) {
    fn_live = in.hotkey_label;
  } else if (in.dictate_status.state == RegistrationStatus::State::Registered) {
    fn_live = in.dictate_label;
    fn_fallback = true;
  }
  auto note_for = [&](BindingAction a) -> std::optional<std::string> {
    for (const auto& [action, text] : in.notes)
      if (action == a) return text;
    return std::nullopt;
  };
  // Where the desktop binds the key and has not bound it, the row says so: in place of a
  // status that would work, and of one about a listen grant that this way of getting keys
  // does not use. A conflict or Secure Input keeps its own reason.
  auto desktop_says = [&](BindingAction a, BindingStatus status) {
    if (status.state == S::DuringTakeOnly || status.state == S::Conflict || status.state == S::SecureInput)
      return status;
    for (const auto& [action, said] : in.desktop) {
      if (action != a) continue;
      if (said == platform::DesktopBinding::Waiting) return BindingStatus{S::WaitingForDesktop, {}};
      if (said == platform::DesktopBinding::NotBound) return BindingStatus{S::NotBoundByDesktop, {}};
    }
    return status;
  };
  auto row = [&](BindingAction a, std::string key, BindingStatus status, std::optional<std::string> live,
                 bool fallback) {
    if (auto said = desktop_says(a, status); said != status) {
      // A key that would have worked is not live; a fallback key stays the one that is.
      if (serves(status)) {
        live.reset();
        fallback = false;
      }
      status = std::move(said);
    }
    BindingRow r{a, std::string(title(a)), std::move(key), std::move(status), {}, std::move(live), fallback, note_for(a)};
    r.chip = r.status.chip();
    return r;
  };
  auto registered_live = [](const RegistrationStatus& s, const std::string& label) -> std::optional<std::string> {
    if (s.state == RegistrationStatus::State::Registered) return label;
    return std::nullopt;
  };

  std::vector<BindingRow> rows;
  rows.push_back(row(BindingAction::DictateHold, in.hotkey_label, fn, fn_live, fn_fallback));
  rows.push_back(row(BindingAction::HandsFree, fmt::format("double-tap {}", in.hotkey_label), fn, fn_live, fn_fallback));
  rows.push_back(row(BindingAction::DictateToggle, in.dictate_label, dictate,
                     serves(dictate) ? std::optional<std::string>(in.dictate_label) : std::nullopt, false));
  rows.push_back(row(BindingAction::Cancel, in.cancel_label, {S::DuringTakeOnly, {}}, in.cancel_label, false));
  rows.push_back(row(BindingAction::RecordMeeting, in.meeting_label, of_registration(in.meeting_status),
                     registered_live(in.meeting_status, in.meeting_label), false));
  for (BindingAction a : {BindingAction::HandsFreeToggle, BindingAction::CopyLast, BindingAction::OpenScratchpad}) {
    const ExtraInput* extra = nullptr;
    for (const auto& e : in.extras)
      if (e.action == a) extra = &e;
    if (!extra) {
      rows.push_back(row(a, default_chord(a).label, {S::NotStarted, {}}, std::nullopt, false));
      continue;
    }
    rows.push_back(row(a, extra->label, of_registration(extra->status), registered_live(extra->status, extra->label),
                       false));
  }
  return rows;
}

std::string debug_dump(const std::vector<BindingRow>& rows) {
  std::string out = fmt::format("{} {} {} LIVE KEY\n", padded("ACTION", 18), padded("KEY", 20), padded("STATUS", 36));
  for (const auto& r : rows) {
    std::string live = r.live_key ? *r.live_key + (r.fallback ? " (fallback)" : "") : "— none —";
    out += fmt::format("{} {} {} {}", padded(r.title, 18), padded(r.key, 20), padded(r.chip, 36), live);
    if (r.note) out += fmt::format(" — {}", *r.note);
    out += '\n';
  }
  return out;
}

nlohmann::ordered_json bindings_report(const std::vector<BindingRow>& rows) {
  nlohmann::ordered_json j;
  j["rows"] = nlohmann::ordered_json::array();
  for (const auto& r : rows) j["rows"].push_back(to_json(r));
  j["liveDictateKey"] = nullptr;
  for (const auto& r : rows)
    if (r.action == BindingAction::DictateHold) {
      if (r.live_key) j["liveDictateKey"] = *r.live_key;
      break;
    }
  j["dump"] = debug_dump(rows);
  return j;
}

}  // namespace hotkeys::hotkey_table
