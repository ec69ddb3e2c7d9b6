#include "dictation/app_status.h"

#include <fmt/format.h>

#include "audio/capture_worker.h"
#include "base/json_fields.h"
#include "dictation/take_state.h"
#include "platform/key_names.h"
#include "platform/mic_state.h"
#include "transcription/transcription.h"

namespace dictation::take {

nlohmann::ordered_json to_json(const AppStatus& s) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, s, recording, busy, last_error, last_error_code, message, accessibility, hotkeys,
                     hotkey_degraded, dictate_toggle_label, hands_free, model_ready, secure_input_blocked,
                     secure_input_detail, secure_input_app, dictate_chord_registered, engine_loading,
                     tap_health_message, still_recording, chord_label, ptt_key, hold_label, hold_labels);
  return j;
}

std::string_view mic_state_name(MicAuth state) { return permissions::mic_auth::text(state); }

nlohmann::ordered_json mic_gate_notice(MicAuth state, bool prompting) {
  nlohmann::ordered_json j;
  j["status"] = mic_state_name(state);
  j["prompting"] = prompting;
  return j;
}

std::string mic_declined_notice(MicAuth state) {
  using platform::MicState;
  std::optional<MicState> s;
  switch (state) {
    case MicAuth::Denied: s = MicState::Refused; break;
    case MicAuth::NoServer: s = MicState::NoServer; break;
    case MicAuth::NoSource: s = MicState::NoSource; break;
    case MicAuth::Busy: s = MicState::Busy; break;
    default: break;
  }
  if (!s)
    return "Murmel cannot hear you — a system policy blocks the microphone. Whoever manages this computer can allow "
           "it.";
  return fmt::format("Murmel cannot hear you. {}", platform::mic_state_hint(*s, "Murmel"));
}

std::string secure_input_detail(const std::optional<std::string>& holder) {
  const std::string who =
      holder ? fmt::format("{} has grabbed the keyboard", *holder) : "Another program has grabbed the keyboard";
  return fmt::format(
      "{} — the desktop is hiding key events from Murmel, so {} cannot start a take. Close that app's password "
      "field (or end its keyboard grab) to restore it. Until then use the tray menu's Start Dictation item, "
      "which is unaffected.",
      who, platform::keys::hold_label("both"));
}

std::string secure_input_app(const std::string& holder) {
  if (holder.empty() || holder.back() != ')') return holder;
  const auto at = holder.rfind(" (pid ");
  return at == std::string::npos ? holder : holder.substr(0, at);
}

AppStatus build_status(dictation::TakeState& state, const TakeEnv& env) {
  AppStatus s;
  s.recording = state.is_recording.get();
  s.busy = state.busy.get();
  s.hands_free = state.hands_free.get();
  if (auto err = state.last_error.get()) {
    s.last_error = err->message;
    s.last_error_code = err->code;
  }
  s.accessibility = env.system.accessibility_trusted ? env.system.accessibility_trusted() : true;
  // Named members, not a structured binding: the lambdas below capture the label, and
  // clang cannot capture a binding where OpenMP is enabled.
  const auto labels = state.settings.with([](const base::AppSettings& a) {
    return std::pair{a.hotkey_label, a.native_model};
  });
  const std::string& hotkey_label = labels.first;
  const std::string& native_model = labels.second;
  s.chord_label = state.hands_free_by_chord.with([&](bool by_chord) {
    auto toggle = hotkeys::hotkey_table::active_chord(hotkeys::hotkey_table::BindingAction::HandsFreeToggle);
    return s.hands_free && by_chord ? toggle.label : hotkey_label;
  });
  s.ptt_key = platform::keys::ptt_key_label();
  s.hold_label = hotkey_label;
  for (const char* binding : {"fn_control", "fn", "both"}) s.hold_labels[binding] = platform::keys::hold_label(binding);
  s.model_ready = env.system.native_model_ready && env.system.native_model_ready(native_model).has_value();
  const auto secure = state.secure_input.get();
  s.secure_input_blocked = secure.blocked;
  s.engine_loading = state.transcription && state.transcription->status().loading;
  const std::uint64_t re_enables = env.hotkeys.tap_re_enables ? env.hotkeys.tap_re_enables() : 0;
  if (re_enables >= 2)
    s.tap_health_message = fmt::format("the hotkey stopped listening — re-armed ({}× this session)", re_enables);
  s.still_recording =
      s.recording && env.hotkeys.still_recording_prompted && env.hotkeys.still_recording_prompted();

  const auto storage_notice = state.storage_notice.get();
  std::string candidate = state.session_cap_warned.with([&](bool cap_warned) -> std::string {
    if (s.recording && cap_warned) return audio::record::session_cap_warning();
    if (s.recording && s.hands_free) return fmt::format("Hands-free… tap {} to stop", hotkey_label);
    // A take started by the toggle chord, the tray or the command line has no key to let
    // go of.
    if (s.recording && env.hotkeys.press_started_at && !env.hotkeys.press_started_at())
      return fmt::format("Recording… press {} or click Stop",
                         hotkeys::hotkey_table::active_chord(hotkeys::hotkey_table::BindingAction::DictateToggle).label);
    if (s.recording) return fmt::format("Recording… release {} or click Stop", hotkey_label);
    if (s.busy && s.engine_loading) return "Preparing your speech engine…";
    if (s.busy) return "Transcribing on this computer…";
    if (s.last_error) return fmt::format("Error: {}", *s.last_error);
    if (s.secure_input_blocked) return "Dictation paused — another program has grabbed the keyboard";
    if (storage_notice) return *storage_notice;
    if (!s.model_ready) return "Model needed — download a speech model to start";
    if (!s.accessibility) return fmt::format("Ready — {} (enable Accessibility)", hotkey_label);
    return fmt::format("Ready — hold {} · double-tap hands-free", hotkey_label);
  });
  if (s.still_recording) candidate = fmt::format("Still recording — {} to stop", s.chord_label);

  HotkeyView view;
  if (env.hotkeys.view) {
    view = env.hotkeys.view(secure.blocked, secure.holder);
  } else {
    view.dictate_label = hotkeys::hotkey_table::active_chord(hotkeys::hotkey_table::BindingAction::DictateToggle).label;
    view.dictate_registered =
        hotkeys::hotkey_table::chord_status(hotkeys::hotkey_table::BindingAction::DictateToggle).state ==
        hotkeys::hotkey_table::RegistrationStatus::State::Registered;
  }
  s.hotkeys = std::move(view.hotkeys);
  s.hotkey_degraded = std::move(view.degraded);
  s.dictate_toggle_label = std::move(view.dictate_label);
  s.dictate_chord_registered = view.dictate_registered;

  // A broken hotkey outranks only the idle lines, and never an error or a missing model.
  const bool idle_ready = !s.recording && !s.busy && s.model_ready && !s.last_error && !storage_notice;
  s.message = idle_ready && s.hotkey_degraded ? *s.hotkey_degraded : std::move(candidate);
  if (s.secure_input_blocked) {
    s.secure_input_detail = secure_input_detail(secure.holder);
    if (secure.holder) s.secure_input_app = secure_input_app(*secure.holder);
  }
  return s;
}

void emit(const TakeEnv& env, std::string_view name, const nlohmann::json& payload) {
  if (env.emitter) (void)env.emitter->emit(name, payload);
}

void emit_status(const TakeEnv& env, dictation::TakeState& state) {
  emit(env, "status", to_json(build_status(state, env)));
  if (env.shell.sync_tray) env.shell.sync_tray();
}

}  // namespace dictation::take
