#include "dictation/app_status.h"

#include <gtest/gtest.h>

#include "dictation/take_rig.h"

namespace dictation::take {
namespace {

using testing::TakeRig;

TEST(AppStatusTest, TwentyTwoKeysInTheirOrder) {
  TakeRig rig;
  std::vector<std::string> keys;
  const auto status = to_json(build_status(*rig.state, *rig.env));
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"recording", "busy", "lastError", "lastErrorCode", "message",
                                            "accessibility", "hotkeys", "hotkeyDegraded", "dictateToggleLabel",
                                            "handsFree", "modelReady", "secureInputBlocked", "secureInputDetail",
                                            "secureInputApp", "dictateChordRegistered", "engineLoading",
                                            "tapHealthMessage", "stillRecording", "chordLabel", "pttKey",
                                            "holdLabel", "holdLabels"}));
}

// The status line by priority, one row per situation.
TEST(AppStatusTest, StatusLineFollowsItsPriority) {
  struct Case {
    std::string name;
    std::function<void(TakeRig&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ready", [](TakeRig&) {}, "Ready — hold Right Ctrl · double-tap hands-free"},
      {"no model", [](TakeRig& r) { r.model_ready->store(false); }, "Model needed — download a speech model to start"},
      {"no accessibility", [](TakeRig& r) { r.env->system.accessibility_trusted = [] { return false; }; },
       "Ready — Right Ctrl (enable Accessibility)"},
      {"error",
       [](TakeRig& r) { r.state->last_error.set(transcription::take_error::LastError::make("x", "It broke.")); },
       "Error: It broke."},
      {"secure input",
       [](TakeRig& r) {
         r.state->secure_input.set({true, std::nullopt});
       },
       "Dictation paused — another program has grabbed the keyboard"},
      {"busy", [](TakeRig& r) { r.state->busy.set(true); }, "Transcribing on this computer…"},
      {"recording", [](TakeRig& r) { r.state->is_recording.set(true); }, "Recording… release Right Ctrl or click Stop"},
      // Started by the toggle chord or murmel --toggle: no key is held to let go of.
      {"recording by the toggle",
       [](TakeRig& r) {
         r.state->is_recording.set(true);
         r.env->hotkeys.press_started_at = [] { return std::optional<std::chrono::steady_clock::time_point>(); };
       },
       "Recording… press Ctrl+Alt+Super+Space or click Stop"},
      {"hands-free",
       [](TakeRig& r) {
         r.state->is_recording.set(true);
         r.state->hands_free.set(true);
       },
       "Hands-free… tap Right Ctrl to stop"},
      {"cap warning outranks hands-free",
       [](TakeRig& r) {
         r.state->is_recording.set(true);
         r.state->hands_free.set(true);
         r.state->session_cap_warned.set(true);
       },
       "24 minutes in — Murmel stops and transcribes at 30:00."},
      {"still recording",
       [](TakeRig& r) {
         r.state->is_recording.set(true);
         r.env->hotkeys.still_recording_prompted = [] { return true; };
       },
       "Still recording — Right Ctrl to stop"},
      {"degraded hotkey outranks ready",
       [](TakeRig& r) {
         r.env->hotkeys.view = [](bool, const std::optional<std::string>&) {
           HotkeyView v;
           v.degraded = "the hotkey is off";
           return v;
         };
       },
       "the hotkey is off"},
      {"a store in memory outranks a missing model and a degraded hotkey",
       [](TakeRig& r) {
         r.model_ready->store(false);
         r.state->storage_notice.set("Nothing is kept this session.");
         r.env->hotkeys.view = [](bool, const std::optional<std::string>&) {
           HotkeyView v;
           v.degraded = "the hotkey is off";
           return v;
         };
       },
       "Nothing is kept this session."},
      {"an error outranks a store in memory",
       [](TakeRig& r) {
         r.state->storage_notice.set("Nothing is kept this session.");
         r.state->last_error.set(transcription::take_error::LastError::make("x", "It broke."));
       },
       "Error: It broke."},
      {"degraded hotkey never hides a missing model",
       [](TakeRig& r) {
         r.model_ready->store(false);
         r.env->hotkeys.view = [](bool, const std::optional<std::string>&) {
           HotkeyView v;
           v.degraded = "the hotkey is off";
           return v;
         };
       },
       "Model needed — download a speech model to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    c.arrange(rig);
    auto s = build_status(*rig.state, *rig.env);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.last_error.has_value(), s.last_error_code.has_value());
    rig.state->busy.set(false);  // nothing decodes: the rig need not wait for it
  }
}

TEST(AppStatusTest, TapHealthLineFromTheSecondReEnable) {
  TakeRig rig;
  std::uint64_t count = 1;
  rig.env->hotkeys.tap_re_enables = [&] { return count; };
  EXPECT_EQ(build_status(*rig.state, *rig.env).tap_health_message, std::nullopt);
  count = 2;
  EXPECT_EQ(build_status(*rig.state, *rig.env).tap_health_message,
            "the hotkey stopped listening — re-armed (2× this session)");
}

TEST(AppStatusTest, SecureInputHolderIsNamedWithoutItsPid) {
  const std::pair<std::string, std::string> cases[] = {
      {"Terminal (pid 42)", "Terminal"},
      {"Terminal", "Terminal"},
      {"Odd (pid 42) tail", "Odd (pid 42) tail"},
      {"", ""},
  };
  for (const auto& [holder, app] : cases) EXPECT_EQ(secure_input_app(holder), app) << holder;
  TakeRig rig;
  rig.state->secure_input.set({true, "Terminal (pid 42)"});
  auto s = build_status(*rig.state, *rig.env);
  EXPECT_EQ(s.secure_input_app, "Terminal");
  ASSERT_TRUE(s.secure_input_detail);
  EXPECT_TRUE(s.secure_input_detail->starts_with("Terminal (pid 42) has grabbed the keyboard — the desktop is hiding"));
}

TEST(AppStatusTest, MicGateNoticeNamesTheGrant) {
  EXPECT_EQ(mic_gate_notice(MicAuth::NotDetermined, true).dump(), R"({"status":"not_determined","prompting":true})");
  EXPECT_EQ(mic_gate_notice(MicAuth::Denied, false).dump(), R"({"status":"denied","prompting":false})");
  EXPECT_EQ(mic_state_name(MicAuth::Restricted), "restricted");
  EXPECT_EQ(mic_state_name(MicAuth::Authorized), "authorized");
}

}  // namespace
}  // namespace dictation::take
