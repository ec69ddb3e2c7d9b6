#pragma once
// The user's settings record: one flat JSON object of camelCase keys.
//
// The record stores every string as it arrives; readers that do not recognise a value
// apply their own fallback. It is a plain value: copies are deep, and the shared copy
// lives behind its own lock in the application state.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {

inline constexpr std::uint32_t CURRENT_SETTINGS_SCHEMA_VERSION = 2;

// One key combination as the hotkey code binds it. Whether it is usable is decided
// when it is bound, not here.
struct ChordSetting {
  std::string code;  // the non-modifier key
  bool ctrl = false;
  bool alt = false;
  bool cmd = false;
  bool shift = false;

  bool operator==(const ChordSetting&) const = default;
};

// Defaults of the free-text keys, also used when a key is absent from a decoded object.
inline std::string default_ptt_binding() { return "fn_control"; }
inline std::string default_command_binding() { return "command"; }
inline std::string default_pill_style() { return "classic"; }
inline std::string default_pill_position() { return "bottom"; }
inline std::string default_companion_tone() { return "friendly"; }
inline std::string default_dictation_mode() { return "auto"; }
inline std::string default_cleanup_level() { return "medium"; }
inline std::string default_snippet_scope() { return "inline"; }
inline std::string default_signature_mode() { return "off"; }

// A default-constructed record holds the defaults, but for the speech model: that one
// is the model catalog's recommendation, which the code that makes a fresh record for
// the user fills in (app::default_settings). Member order is the order of the keys
// in the text encoding.
struct AppSettings {
  std::uint32_t schema_version = CURRENT_SETTINGS_SCHEMA_VERSION;
  std::string language = "en";
  std::vector<std::string> language_set;
  bool language_auto = true;
  bool auto_paste = true;
  std::string hotkey_label = "Right Ctrl";  // set from the push-to-talk key at start-up
  bool show_floating_pill = true;
  std::string ptt_binding = default_ptt_binding();
  // The keysym of the key held to talk ("F9", "Alt_R"); empty: this computer's default.
  std::string hold_key;
  std::string command_binding = default_command_binding();
  // False in a fresh record, but true when a stored object lacks the key: files written
  // before the key existed had the Shift+Super+V shortcut and keep it.
  bool keep_cmd_shift_v = false;
  std::optional<ChordSetting> dictate_toggle;
  std::optional<ChordSetting> meeting_chord;
  std::optional<ChordSetting> cancel_chord;
  std::optional<ChordSetting> hands_free_chord;
  std::optional<ChordSetting> copy_last_chord;
  std::optional<ChordSetting> scratchpad_chord;
  std::string pill_style = default_pill_style();
  std::string pill_position = default_pill_position();
  std::string companion_tone = default_companion_tone();
  std::string dictation_mode = default_dictation_mode();
  std::string cleanup_level = default_cleanup_level();
  bool cleanup_level_set_by_user = false;
  bool formatting_notice_pending = false;
  std::string snippet_scope = default_snippet_scope();
  std::string polish_model;
  std::uint64_t polish_deadline_ms = 1200;
  std::map<std::string, std::string> polish_styles;
  std::string signature;
  std::string signature_mode = default_signature_mode();
  bool denoise = true;
  bool mute_while_dictating = true;
  bool earcons = false;
  bool onboarded = false;
  bool dictation_proven = false;
  std::optional<std::string> calibration_sample;
  std::string native_model;  // empty in a bare record; see above
  bool preload_model = false;
  bool autostart = false;
  bool check_updates = true;
  std::optional<std::string> skipped_update_version;
  bool legacy_json_migrated = false;
  bool structure_enabled = true;
  std::map<std::string, std::string> structure_app_overrides;

  bool operator==(const AppSettings&) const = default;
};

// JSON object to record. Fails as a whole, naming the first offending member: nothing
// of a failed object is applied. Unknown keys are skipped; absent keys take their value
// in `defaults` (but for keepCmdShiftV, see above).
std::expected<AppSettings, std::string> decode_settings(const nlohmann::json& value, const AppSettings& defaults);

// The record with all keys in record order (command results and event payloads).
nlohmann::ordered_json encode_settings_ordered(const AppSettings& settings);
// `encode_settings_ordered` as compact JSON text.
std::string encode_settings_text(const AppSettings& settings);
// The record as a key-sorted JSON object (what the settings file is made from).
nlohmann::json encode_settings_value(const AppSettings& settings);

}  // namespace base
