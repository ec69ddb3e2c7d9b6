#include "hotkeys/hotkeys.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/logging.h"
#include "platform/key_names.h"
#include "platform/session.h"

namespace hotkeys {
namespace {

constexpr std::string_view kTarget = "murmel::hotkeys";

std::mutex g_status_mu;
HotkeysStatus g_status;
std::mutex g_dictate_mu;
std::optional<LabeledChord> g_dictate;
std::once_flag g_callback_once;
std::function<void()> g_callback;  // written once, under the once flag
std::atomic<bool> g_callback_set{false};

void notify() {
  if (g_callback_set.load(std::memory_order_acquire) && g_callback) g_callback();
}

std::string fn_reason(const FnTapStatus& s, const std::function<std::string(std::string)>& named) {
  using S = FnTapStatus::State;
  switch (s.state) {
    case S::NotAttempted: return fmt::format("the {} listener has not started", platform::keys::ptt_key_label());
    case S::ArmedNoDelivery: {
      std::string text = platform::keys_not_delivering(platform::session_words(), "Murmel");
      return named ? named(std::move(text)) : text;
    }
    case S::Blocked: return s.text;
    case S::SecureInput: return fmt::format("{} grabs the keyboard", s.text);
    case S::Delivering: break;
  }
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const CarbonStatus& s) {
  nlohmann::ordered_json j;
  switch (s.state) {
    case CarbonStatus::State::NotAttempted: j["state"] = "notAttempted"; break;
    case CarbonStatus::State::Registered: j["state"] = "registered"; break;
    case CarbonStatus::State::Failed:
      j["state"] = "failed";
      j["reason"] = s.reason;
      break;
  }
  return j;
}

std::string FnTapStatus::debug_text() const {
  switch (state) {
    case State::NotAttempted: return "NotAttempted";
    case State::Delivering: return "Delivering";
    case State::ArmedNoDelivery: return "ArmedNoDelivery";
    case State::Blocked: return fmt::format("Blocked(\"{}\")", text);
    case State::SecureInput: return fmt::format("SecureInput(\"{}\")", text);
  }
  return {};
}

nlohmann::ordered_json to_json(const FnTapStatus& s) {
  nlohmann::ordered_json j;
  switch (s.state) {
    case FnTapStatus::State::NotAttempted: j["state"] = "notAttempted"; break;
    case FnTapStatus::State::Delivering: j["state"] = "delivering"; break;
    case FnTapStatus::State::ArmedNoDelivery: j["state"] = "armedNoDelivery"; break;
    case FnTapStatus::State::Blocked:
      j["state"] = "blocked";
      j["reason"] = s.text;
      break;
    case FnTapStatus::State::SecureInput:
      j["state"] = "secureInput";
      j["reason"] = s.text;
      break;
  }
  return j;
}

nlohmann::ordered_json to_json(const HotkeysStatus& s) {
  nlohmann::ordered_json j;
  j["carbon"] = to_json(s.carbon);
  j["fnTap"] = to_json(s.fn_tap);
  return j;
}

std::string_view debug_text(HotkeyEdge e) { return e == HotkeyEdge::Press ? "Press" : "Release"; }
std::string_view debug_text(HotkeySource s) { return s == HotkeySource::Carbon ? "Carbon" : "FnTap"; }
std::string_view debug_text(TakeAction a) {
  switch (a) {
    case TakeAction::Start: return "Start";
    case TakeAction::Stop: return "Stop";
    case TakeAction::Ignore: return "Ignore";
  }
  return "";
}

HotkeysStatus status() {
  std::lock_guard lk(g_status_mu);
  return g_status;
}

void set_carbon_status(const CarbonStatus& s) {
  bool changed;
  {
    std::lock_guard lk(g_status_mu);
    changed = !(g_status.carbon == s);
    g_status.carbon = s;
  }
  if (!changed) return;
  base::logging::info(kTarget, "hotkeys: global shortcut dictate toggle → {}", s.debug_text());
  notify();
}

void set_fn_tap_status(const FnTapStatus& s) {
  bool changed;
  {
    std::lock_guard lk(g_status_mu);
    changed = !(g_status.fn_tap == s);
    g_status.fn_tap = s;
  }
  if (!changed) return;
  base::logging::info(kTarget, "hotkeys: PTT key tap → {}", s.debug_text());
  notify();
}

void on_status_change(std::function<void()> callback) {
  std::call_once(g_callback_once, [&] {
    g_callback = std::move(callback);
    g_callback_set.store(true, std::memory_order_release);
  });
}

LabeledChord active_dictate() {
  std::lock_guard lk(g_dictate_mu);
  return g_dictate.value_or(hotkey_table::default_chord(hotkey_table::BindingAction::DictateToggle));
}

void set_active_dictate(const Chord& chord, const std::string& label) {
  bool changed;
  {
    std::lock_guard lk(g_dictate_mu);
    LabeledChord next{chord, label};
    changed = !g_dictate || !(*g_dictate == next);
    g_dictate = std::move(next);
  }
  if (changed) notify();
}

FnTapStatus effective_fn_tap(const FnTapStatus& raw, bool secure_blocked, const std::optional<std::string>& holder) {
  if (!secure_blocked) return raw;
  if (!holder) return FnTapStatus::secure_input("Another app");
  const auto at = holder->find(" (pid");
  return FnTapStatus::secure_input(at == std::string::npos ? *holder : holder->substr(0, at));
}

std::optional<std::string> degraded_line(const CarbonStatus& carbon, const FnTapStatus& fn, bool tap_plausible,
                                         std::string_view label,
                                         const std::function<std::string(std::string)>& named) {
  using S = FnTapStatus::State;
  const bool fn_works = fn.state == S::Delivering || (fn.state == S::ArmedNoDelivery && tap_plausible);
  const std::string key = platform::keys::ptt_key_label();
  if (fn_works) {
    if (carbon.state == CarbonStatus::State::Failed)
      return fmt::format("{} did not register ({}). {} still works — pick another chord in Settings → Shortcut.", label,
                         carbon.reason, key);
    return std::nullopt;
  }
  const std::string why = fn_reason(fn, named);
  switch (carbon.state) {
    case CarbonStatus::State::NotAttempted:
      return fmt::format("{} is off — {}, and {} is not registered. No hotkey can start a take right now.", key, why,
                         label);
    case CarbonStatus::State::Registered:
      return fmt::format("{} is off — {}. Use {} (works without permissions).", key, why, label);
    case CarbonStatus::State::Failed:
      return fmt::format(
          "{} is off — {}, and {} did not register ({}). No hotkey can start a take — pick another chord in Settings "
          "→ Shortcut.",
          key, why, label, carbon.reason);
  }
  return std::nullopt;
}

bool attempt_tap(PermissionProbe& probe, TapEventSource& source, StatusSink& sink) {
  if (sink.current_fn_tap().armed()) return false;
  base::logging::info(
      kTarget, "PTT key tap: attempting install (probe, informational only: accessibility={} input_monitoring={})",
      probe.accessibility(), probe.input_monitoring());
  auto r = source.install();
  if (!r)
    sink.fn_tap(FnTapStatus::blocked(r.error()));
  else if (!*r)
    sink.fn_tap(FnTapStatus::armed_no_delivery());
  return true;
}

void arm_at_launch(const Chord& dictate, CarbonRegistrar& registrar, PermissionProbe& probe, TapEventSource& source,
                   StatusSink& sink) {
  if (auto r = registrar.register_chord(dictate); r)
    sink.carbon(CarbonStatus::registered());
  else
    sink.carbon(CarbonStatus::failed(r.error()));
  attempt_tap(probe, source, sink);
}

std::expected<void, std::string> rebind(CarbonRegistrar& registrar, const Chord& old_chord, std::string_view old_label,
                                        const Chord& new_chord, std::string_view new_label, StatusSink& sink) {
  const bool old_registered = registrar.is_registered(old_chord);
  if (new_chord == old_chord) {
    if (!old_registered)
      if (auto r = registrar.register_chord(new_chord); !r)
        return std::unexpected(fmt::format("{} could not be registered ({})", new_label, r.error()));
    sink.carbon(CarbonStatus::registered());
    return {};
  }
  if (auto r = registrar.register_chord(new_chord); !r) {
    if (old_registered)
      return std::unexpected(fmt::format("{} could not be registered ({}) — kept {}", new_label, r.error(), old_label));
    return std::unexpected(fmt::format("{} could not be registered ({})", new_label, r.error()));
  }
  if (old_registered)
    if (auto r = registrar.unregister_chord(old_chord); !r)
      base::logging::warn(kTarget, "dictate toggle: unregister of {} failed after rebind: {}", old_label, r.error());
  sink.carbon(CarbonStatus::registered());
  return {};
}

std::expected<void, std::string> rebind_and_activate(CarbonRegistrar& registrar, const Chord& new_chord,
                                                     const std::string& new_label, StatusSink& sink) {
  const LabeledChord current = active_dictate();
  auto r = rebind(registrar, current.chord, current.label, new_chord, new_label, sink);
  if (r) set_active_dictate(new_chord, new_label);
  return r;
}

std::uint64_t clock_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count());
}

void reset_for_tests() {
  {
    std::lock_guard lk(g_status_mu);
    g_status = {};
  }
  std::lock_guard lk(g_dictate_mu);
  g_dictate.reset();
}

}  // namespace hotkeys
