#include "base/settings.h"

#include <limits>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace base {

namespace {

using Json = nlohmann::json;
using Status = std::expected<void, std::string>;

// The one list of keys and the members they map to, in record order. Both encodings
// and the decoder walk it, so a key can never be known to one and not the other.
template <class S, class F>
void for_each_field(S& s, F&& f) {
  f("schemaVersion", s.schema_version);
  f("language", s.language);
  f("languageSet", s.language_set);
  f("languageAuto", s.language_auto);
  f("autoPaste", s.auto_paste);
  f("hotkeyLabel", s.hotkey_label);
  f("showFloatingPill", s.show_floating_pill);
  f("pttBinding", s.ptt_binding);
  f("holdKey", s.hold_key);
  f("commandBinding", s.command_binding);
  f("keepCmdShiftV", s.keep_cmd_shift_v);
  f("dictateToggle", s.dictate_toggle);
  f("meetingChord", s.meeting_chord);
  f("cancelChord", s.cancel_chord);
  f("handsFreeChord", s.hands_free_chord);
  f("copyLastChord", s.copy_last_chord);
  f("scratchpadChord", s.scratchpad_chord);
  f("pillStyle", s.pill_style);
  f("pillPosition", s.pill_position);
  f("companionTone", s.companion_tone);
  f("dictationMode", s.dictation_mode);
  f("cleanupLevel", s.cleanup_level);
  f("cleanupLevelSetByUser", s.cleanup_level_set_by_user);
  f("formattingNoticePending", s.formatting_notice_pending);
  f("snippetScope", s.snippet_scope);
  f("polishModel", s.polish_model);
  f("polishDeadlineMs", s.polish_deadline_ms);
  f("polishStyles", s.polish_styles);
  f("signature", s.signature);
  f("signatureMode", s.signature_mode);
  f("denoise", s.denoise);
  f("muteWhileDictating", s.mute_while_dictating);
  f("earcons", s.earcons);
  f("onboarded", s.onboarded);
  f("dictationProven", s.dictation_proven);
  f("calibrationSample", s.calibration_sample);
  f("nativeModel", s.native_model);
  f("preloadModel", s.preload_model);
  f("autostart", s.autostart);
  f("checkUpdates", s.check_updates);
  f("skippedUpdateVersion", s.skipped_update_version);
  f("legacyJsonMigrated", s.legacy_json_migrated);
  f("structureEnabled", s.structure_enabled);
  f("structureAppOverrides", s.structure_app_overrides);
}

// ---- decoding ------------------------------------------------------------------------

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a floating-point number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return v.type_name();
  }
}

std::unexpected<std::string> type_error(std::string_view key, std::string_view expected, const Json& v) {
  return std::unexpected(fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, describe(v)));
}

Status read_value(std::string_view key, const Json& v, bool& out) {
  if (!v.is_boolean()) return type_error(key, "a boolean", v);
  out = v.get<bool>();
  return {};
}

Status read_value(std::string_view key, const Json& v, std::string& out) {
  if (!v.is_string()) return type_error(key, "a string", v);
  out = v.get<std::string>();
  return {};
}

// Only whole, non-negative JSON integers within the width: 1.0 and 1e3 are refused.
template <class U>
Status read_unsigned(std::string_view key, const Json& v, U& out) {
  if (!v.is_number_integer()) return type_error(key, "an unsigned integer", v);
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)
    return std::unexpected(fmt::format("invalid value for `{}`: {} is negative, expected an unsigned integer",
                                       key, v.get<std::int64_t>()));
  auto x = v.get<std::uint64_t>();
  if (x > std::numeric_limits<U>::max())
    return std::unexpected(fmt::format("invalid value for `{}`: {} is out of range for a {}-bit unsigned integer",
                                       key, x, sizeof(U) * 8));
  out = static_cast<U>(x);
  return {};
}
Status read_value(std::string_view key, const Json& v, std::uint32_t& out) { return read_unsigned(key, v, out); }
Status read_value(std::string_view key, const Json& v, std::uint64_t& out) { return read_unsigned(key, v, out); }

Status read_value(std::string_view key, const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return type_error(key, "an array of strings", v);
  std::vector<std::string> list;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) return type_error(fmt::format("{}[{}]", key, i), "a string", v[i]);
    list.push_back(v[i].get<std::string>());
  }
  out = std::move(list);
  return {};
}

Status read_value(std::string_view key, const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return type_error(key, "an object of strings", v);
  std::map<std::string, std::string> map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return type_error(fmt::format("{}.{}", key, it.key()), "a string", *it);
    map.emplace(it.key(), it->get<std::string>());
  }
  out = std::move(map);
  return {};
}

Status read_value(std::string_view key, const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return type_error(key, "a string or null", v);
  out = v.get<std::string>();
  return {};
}

Status read_value(std::string_view key, const Json& v, std::optional<ChordSetting>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return type_error(key, "a chord object or null", v);
  ChordSetting chord;
  bool has_code = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& member = it.key();
    std::string where = fmt::format("{}.{}", key, member);
    Status r;
    if (member == "code") {
      r = read_value(where, *it, chord.code);
      has_code = true;
    } else if (member == "ctrl") {
      r = read_value(where, *it, chord.ctrl);
    } else if (member == "alt") {
      r = read_value(where, *it, chord.alt);
    } else if (member == "cmd") {
      r = read_value(where, *it, chord.cmd);
    } else if (member == "shift") {
      r = read_value(where, *it, chord.shift);
    }
    if (!r) return r;
  }
  if (!has_code) return std::unexpected(std::string("missing field `code`"));
  out = std::move(chord);
  return {};
}

// ---- encoding ------------------------------------------------------------------------

template <class J, class T>
J encode_value(const T& v) {
  if constexpr (std::is_same_v<T, std::optional<ChordSetting>>) {
    if (!v) return J(nullptr);
    J chord = J::object();
    chord["code"] = v->code;
    chord["ctrl"] = v->ctrl;
    chord["alt"] = v->alt;
    chord["cmd"] = v->cmd;
    chord["shift"] = v->shift;
    return chord;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return v ? J(*v) : J(nullptr);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    J map = J::object();  // std::map iterates in ascending byte order
    for (const auto& [k, x] : v) map[k] = x;
    return map;
  } else {
    return J(v);
  }
}

template <class J>
J encode(const AppSettings& s) {
  J out = J::object();
  for_each_field(s, [&](std::string_view key, const auto& field) { out[std::string(key)] = encode_value<J>(field); });
  return out;
}

}  // namespace

std::expected<AppSettings, std::string> decode_settings(const nlohmann::json& value, const AppSettings& defaults) {
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: expected a settings object, found {}", describe(value)));
  AppSettings out = defaults;
  out.keep_cmd_shift_v = true;  // a stored object without the key keeps the Shift+Super+V shortcut
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    Status r;
    bool known = false;
    for_each_field(out, [&](std::string_view name, auto& field) {
      if (known || name != key) return;
      known = true;
      r = read_value(name, *it, field);
    });
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

nlohmann::ordered_json encode_settings_ordered(const AppSettings& settings) {
  return encode<nlohmann::ordered_json>(settings);
}

std::string encode_settings_text(const AppSettings& settings) {
  // Replacing ill-formed UTF-8 rather than throwing keeps encoding infallible even for
  // text that did not come through the JSON reader.
  return encode_settings_ordered(settings).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json encode_settings_value(const AppSettings& settings) { return encode<nlohmann::json>(settings); }

}  // namespace base
