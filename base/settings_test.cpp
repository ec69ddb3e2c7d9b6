#include "base/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

using Json = nlohmann::json;

std::expected<AppSettings, std::string> decode_text(const std::string& text) {
  return decode_settings(Json::parse(text), AppSettings{});
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A record in which every member differs from its default.
AppSettings everything_changed() {
  AppSettings s;
  s.schema_version = 9;
  s.language = "de";
  s.language_set = {"de", "fr"};
  s.language_auto = false;
  s.auto_paste = false;
  s.hotkey_label = "fn";
  s.show_floating_pill = false;
  s.ptt_binding = "fn";
  s.hold_key = "F9";
  s.command_binding = "option";
  s.keep_cmd_shift_v = true;
  s.dictate_toggle = ChordSetting{"KeyD", true, false, true, false};
  s.meeting_chord = ChordSetting{"KeyM", false, true, false, false};
  s.cancel_chord = ChordSetting{"Escape"};
  s.hands_free_chord = ChordSetting{"Space", true, true, true, true};
  s.copy_last_chord = ChordSetting{"KeyC", false, false, true, true};
  s.scratchpad_chord = ChordSetting{"KeyS", true, false, false, false};
  s.pill_style = "minimal";
  s.pill_position = "left";
  s.companion_tone = "dry";
  s.dictation_mode = "code";
  s.cleanup_level = "high";
  s.cleanup_level_set_by_user = true;
  s.formatting_notice_pending = true;
  s.snippet_scope = "whole";
  s.polish_model = "qwen";
  s.polish_deadline_ms = 18446744073709551615ull;
  s.polish_styles = {{"email", "formal"}, {"chat", "very casual"}};
  s.signature = "— Ana\nSent from Murmel";
  s.signature_mode = "auto";
  s.denoise = false;
  s.mute_while_dictating = false;
  s.earcons = true;
  s.onboarded = true;
  s.dictation_proven = true;
  s.calibration_sample = "the quick brown fox";
  s.native_model = "murmel/whisper-tiny-gguf";
  s.preload_model = true;
  s.autostart = true;
  s.check_updates = false;
  s.skipped_update_version = "1.2.3";
  s.legacy_json_migrated = true;
  s.structure_enabled = false;
  s.structure_app_overrides = {{"org.example.Mail", "email"}, {"Code", "code"}};
  return s;
}

TEST(SettingsDefaults, LeaveTheModelToTheCatalogAndCmdShiftVOff) {
  AppSettings d;
  EXPECT_EQ(d.schema_version, CURRENT_SETTINGS_SCHEMA_VERSION);
  EXPECT_EQ(d.native_model, "");
  EXPECT_FALSE(d.keep_cmd_shift_v);
  EXPECT_EQ(d.hotkey_label, "Right Ctrl");
  EXPECT_EQ(d.polish_deadline_ms, 1200u);
}

TEST(SettingsDecode, EmptyObjectGivesDefaultsExceptCmdShiftV) {
  auto decoded = decode_text("{}");
  ASSERT_TRUE(decoded) << decoded.error();
  AppSettings expected;
  expected.keep_cmd_shift_v = true;
  EXPECT_EQ(*decoded, expected);

  auto off = decode_text(R"({"keepCmdShiftV": false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->keep_cmd_shift_v);
}

TEST(SettingsDecode, AbsentKeysTakeTheGivenDefaults) {
  AppSettings defaults;
  defaults.native_model = "x/recommended";
  defaults.language = "fr";
  auto absent = decode_settings(Json::parse(R"({"language": "de"})"), defaults);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->native_model, "x/recommended");
  EXPECT_EQ(absent->language, "de");
  auto present = decode_settings(Json::parse(R"({"nativeModel": "x/chosen"})"), defaults);
  ASSERT_TRUE(present) << present.error();
  EXPECT_EQ(present->native_model, "x/chosen");
  EXPECT_EQ(present->language, "fr");
}

TEST(SettingsDecode, IntegersMustBeWholeNonNegativeAndInRange) {
  struct Case {
    const char* json;
    bool ok;
    std::uint64_t value;  // of the member named in `json`, when ok
  };
  const Case cases[] = {
      {R"({"schemaVersion": 7})", true, 7},
      {R"({"schemaVersion": 4294967295})", true, 4294967295u},
      {R"({"schemaVersion": 4294967296})", false, 0},
      {R"({"schemaVersion": -1})", false, 0},
      {R"({"schemaVersion": 2.0})", false, 0},
      {R"({"schemaVersion": "2"})", false, 0},
      {R"({"polishDeadlineMs": 0})", true, 0},
      {R"({"polishDeadlineMs": 18446744073709551615})", true, 18446744073709551615ull},
      {R"({"polishDeadlineMs": -1})", false, 0},
      {R"({"polishDeadlineMs": 1.5})", false, 0},
      {R"({"polishDeadlineMs": 1e3})", false, 0},
      {R"({"polishDeadlineMs": "x"})", false, 0},
      {R"({"polishDeadlineMs": null})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = decode_text(c.json);
    ASSERT_EQ(decoded.has_value(), c.ok) << (decoded ? "" : decoded.error());
    if (!c.ok) {
      std::string key = Json::parse(c.json).begin().key();
      EXPECT_NE(decoded.error().find("`" + key + "`"), std::string::npos) << decoded.error();
      continue;
    }
    std::uint64_t got = std::string(c.json).find("schemaVersion") != std::string::npos
                            ? decoded->schema_version
                            : decoded->polish_deadline_ms;
    EXPECT_EQ(got, c.value);
  }
}

TEST(SettingsDecode, NullIsOnlyAcceptedWhereTheKeyIsOptional) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"language": null})", false},
      {R"({"autoPaste": null})", false},
      {R"({"languageSet": null})", false},
      {R"({"polishStyles": null})", false},
      {R"({"skippedUpdateVersion": null})", true},
      {R"({"calibrationSample": null})", true},
      {R"({"dictateToggle": null})", true},
      {R"({"scratchpadChord": null})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decode_text(c.json).has_value(), c.ok);
  }
  auto cleared = decode_text(R"({"skippedUpdateVersion": null, "calibrationSample": "x"})");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->skipped_update_version);
  EXPECT_EQ(cleared->calibration_sample, "x");
}

TEST(SettingsDecode, ChordNeedsCodeAndDefaultsItsModifiers) {
  auto only_code = decode_text(R"({"meetingChord": {"code": "KeyM", "extra": 1}})");
  ASSERT_TRUE(only_code) << only_code.error();
  EXPECT_EQ(only_code->meeting_chord, (ChordSetting{"KeyM", false, false, false, false}));

  auto full = decode_text(R"({"cancelChord": {"shift": true, "code": "Escape", "cmd": true}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->cancel_chord, (ChordSetting{"Escape", false, false, true, true}));

  auto missing = decode_text(R"({"language": "de", "dictateToggle": {"ctrl": true}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `code`");

  for (const char* bad : {R"({"dictateToggle": {"code": 5}})", R"({"dictateToggle": {"code": "K", "alt": "yes"}})",
                          R"({"dictateToggle": "KeyD"})", R"({"dictateToggle": []})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_text(bad));
  }
}

TEST(SettingsDecode, OneBadMemberFailsTheWholeRecord) {
  auto decoded = decode_text(R"({"language": "de", "autoPaste": "yes", "earcons": true})");
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find("`autoPaste`"), std::string::npos) << decoded.error();

  for (const char* bad : {R"({"polishStyles": {"email": 3}})", R"({"structureAppOverrides": {"a": null}})",
                          R"({"languageSet": ["en", 1]})", R"({"languageSet": "en"})", R"({"signature": 1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_text(bad));
  }
  EXPECT_FALSE(decode_settings(Json::array(), AppSettings{}));
}

TEST(SettingsDecode, StringsAreStoredAsTheyArrive) {
  auto decoded = decode_text(
      R"({"pillPosition": "middle", "cleanupLevel": "LIGHT ", "polishStyles": {"email": "Very_Casual"},
          "pttBinding": "", "signatureMode": " Cue"})");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->pill_position, "middle");
  EXPECT_EQ(decoded->cleanup_level, "LIGHT ");
  EXPECT_EQ(decoded->polish_styles.at("email"), "Very_Casual");
  EXPECT_EQ(decoded->ptt_binding, "");
  EXPECT_EQ(decoded->signature_mode, " Cue");
}

TEST(SettingsDecode, UnknownKeysAreSkippedAndNeverEncoded) {
  auto decoded = decode_text(R"({"futureKey": {"deep": [1]}, "AutoPaste": "not ours", "language": "fr"})");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->language, "fr");
  EXPECT_TRUE(decoded->auto_paste);
  auto value = encode_settings_value(*decoded);
  EXPECT_FALSE(value.contains("futureKey"));
  EXPECT_FALSE(value.contains("AutoPaste"));
  EXPECT_EQ(value.size(), 44u);
}

TEST(SettingsEncode, TextFormListsKeysInRecordOrder) {
  const std::vector<std::string> expected = {
      "schemaVersion",  "language",         "languageSet",          "languageAuto",
      "autoPaste",      "hotkeyLabel",      "showFloatingPill",     "pttBinding",     "holdKey",
      "commandBinding", "keepCmdShiftV",    "dictateToggle",        "meetingChord",
      "cancelChord",    "handsFreeChord",   "copyLastChord",        "scratchpadChord",
      "pillStyle",      "pillPosition",     "companionTone",        "dictationMode",
      "cleanupLevel",   "cleanupLevelSetByUser", "formattingNoticePending", "snippetScope",
      "polishModel",    "polishDeadlineMs", "polishStyles",         "signature",
      "signatureMode",  "denoise",          "muteWhileDictating",   "earcons",
      "onboarded",      "dictationProven",  "calibrationSample",    "nativeModel",
      "preloadModel",   "autostart",        "checkUpdates",         "skippedUpdateVersion",
      "legacyJsonMigrated", "structureEnabled", "structureAppOverrides"};
  EXPECT_EQ(keys_of(encode_settings_ordered(AppSettings{})), expected);

  // The text keeps that order, and a chord keeps its member order.
  AppSettings s;
  s.dictate_toggle = ChordSetting{"KeyD", true};
  std::string text = encode_settings_text(s);
  EXPECT_EQ(text.rfind(R"({"schemaVersion":2,"language":"en",)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("dictateToggle":{"code":"KeyD","ctrl":true,"alt":false,"cmd":false,"shift":false})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("meetingChord":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("structureAppOverrides":{}})"), std::string::npos);
}

TEST(SettingsEncode, ValueFormIsSortedByKey) {
  std::string text = encode_settings_value(AppSettings{}).dump();
  EXPECT_EQ(text.rfind(R"({"autoPaste":true,)", 0), 0u) << text;
  EXPECT_LT(text.find("\"structureAppOverrides\""), text.find("\"structureEnabled\""));
  EXPECT_NE(text.find(R"("structureEnabled":true})"), std::string::npos);
}

TEST(SettingsEncode, BothFormsRoundTripEveryMember) {
  const AppSettings s = everything_changed();
  auto from_text = decode_settings(Json::parse(encode_settings_text(s)), AppSettings{});
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, s);
  auto from_value = decode_settings(encode_settings_value(s), AppSettings{});
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, s);
  // Every member really differs from its default, so a key mapped to the wrong member
  // cannot hide.
  auto a = encode_settings_value(s), d = encode_settings_value(AppSettings{});
  for (auto it = d.begin(); it != d.end(); ++it) EXPECT_NE(a[it.key()], *it) << it.key();
}

TEST(SettingsEncode, IllFormedUtf8NeverThrows) {
  AppSettings s;
  s.signature = "bad \xff byte";
  EXPECT_NO_THROW((void)encode_settings_text(s));
}

}  // namespace
}  // namespace base
