#pragma once
// The status record the pages, the pill and the tray show: rebuilt from the shared
// state whenever it is needed, never cached. Its `message` is the one status line,
// chosen by a fixed priority.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dictation/take_seams.h"

namespace dictation {
struct TakeState;
}

namespace dictation::take {

struct AppStatus {
  bool recording = false;
  bool busy = false;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_code;
  std::string message;
  bool accessibility = false;
  nlohmann::json hotkeys = nlohmann::json::object();
  std::optional<std::string> hotkey_degraded;
  std::string dictate_toggle_label;
  bool hands_free = false;
  bool model_ready = false;
  bool secure_input_blocked = false;
  std::optional<std::string> secure_input_detail;
  std::optional<std::string> secure_input_app;
  bool dictate_chord_registered = false;
  bool engine_loading = false;
  std::optional<std::string> tap_health_message;
  bool still_recording = false;
  std::string chord_label;
  // This desktop's push-to-talk key ("Right Ctrl") and the label of each hold binding
  // over it, so the pages name the key the keyboard really has.
  std::string ptt_key;
  std::string hold_label;
  nlohmann::json hold_labels = nlohmann::json::object();
};

// The twenty-two keys in their fixed order.
nlohmann::ordered_json to_json(const AppStatus& s);

// "not_determined", "restricted", "denied", "authorized", "no_server", "no_source",
// "busy", "silent".
std::string_view mic_state_name(MicAuth state);

// The payload of "mic_permission_required": {"status", "prompting"}.
nlohmann::ordered_json mic_gate_notice(MicAuth state, bool prompting);
// The notification body when a press is declined for the microphone `state`
// (restricted, denied, no server, no source or busy): what is wrong and what to do.
std::string mic_declined_notice(MicAuth state);

// The holder sentence of a Secure Input block followed by how to get out of it.
std::string secure_input_detail(const std::optional<std::string>& holder);
// The holder label without its " (pid N)" suffix.
std::string secure_input_app(const std::string& holder);

AppStatus build_status(dictation::TakeState& state, const TakeEnv& env);

// Builds the status, pushes it as "status" and refreshes the tray.
void emit_status(const TakeEnv& env, dictation::TakeState& state);

// Sends one event to the pages; a failed send is dropped.
void emit(const TakeEnv& env, std::string_view name, const nlohmann::json& payload);

}  // namespace dictation::take
