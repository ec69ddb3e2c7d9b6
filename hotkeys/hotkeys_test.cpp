#include "hotkeys/hotkeys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/logging.h"

namespace hotkeys {
namespace {

std::string key(const Chord& c) { return chord_label(c.mods.ctrl, c.mods.alt, c.mods.shift, c.mods.cmd, c.key); }

// A shortcut facility with scripted refusals, counting what it was asked.
struct FakeRegistrar : CarbonRegistrar {
  std::set<std::string> registered;
  std::map<std::string, std::string> refuse;  // label → error
  std::vector<std::string> calls;
  std::expected<void, std::string> register_chord(const Chord& c) override {
    calls.push_back("register " + key(c));
    if (auto it = refuse.find(key(c)); it != refuse.end()) return std::unexpected(it->second);
    registered.insert(key(c));
    return {};
  }
  std::expected<void, std::string> unregister_chord(const Chord& c) override {
    calls.push_back("unregister " + key(c));
    registered.erase(key(c));
    return {};
  }
  bool is_registered(const Chord& c) override { return registered.contains(key(c)); }
};

struct ProcessSink : StatusSink {
  void carbon(const CarbonStatus& s) override { set_carbon_status(s); }
  void fn_tap(const FnTapStatus& s) override { set_fn_tap_status(s); }
  FnTapStatus current_fn_tap() override { return status().fn_tap; }
};

struct Probe : PermissionProbe {
  bool ax = false, im = false;
  bool accessibility() override { return ax; }
  bool input_monitoring() override { return im; }
};

struct Source : TapEventSource {
  std::expected<bool, std::string> answer = true;
  int installs = 0;
  std::expected<bool, std::string> install() override {
    ++installs;
    return answer;
  }
};

int g_changes = 0;

class HotkeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { on_status_change([] { ++g_changes; }); }
  void SetUp() override {
    reset_for_tests();
    g_changes = 0;
  }
};

Chord chord(bool ctrl, bool alt, bool cmd, std::string k) { return Chord{{ctrl, alt, false, cmd}, std::move(k)}; }

TEST_F(HotkeysTest, StatusChangesNotifyOnceAndSameValuesAreQuiet) {
  base::logging::ScopedCapture log;
  set_fn_tap_status(FnTapStatus::blocked("a"));
  set_fn_tap_status(FnTapStatus::blocked("a"));
  EXPECT_EQ(g_changes, 1);
  set_fn_tap_status(FnTapStatus::blocked("b"));
  EXPECT_EQ(g_changes, 2);
  EXPECT_EQ(log.count("hotkeys: PTT key tap → Blocked(\"b\")"), 1);
  on_status_change([] { g_changes += 100; });  // a second callback is dropped
  set_carbon_status(CarbonStatus::registered());
  EXPECT_EQ(g_changes, 3);
  set_active_dictate(chord(true, true, true, "KeyK"), "Ctrl+Alt+Super+K");
  set_active_dictate(chord(true, true, true, "KeyK"), "Ctrl+Alt+Super+K");
  EXPECT_EQ(g_changes, 4);
  EXPECT_EQ(to_json(status()).dump(),
            R"({"carbon":{"state":"registered"},"fnTap":{"state":"blocked","reason":"b"}})");
}

TEST_F(HotkeysTest, EffectiveStatusAndDegradedLine) {
  EXPECT_EQ(effective_fn_tap(FnTapStatus::delivering(), true, "1Password (pid 42)"),
            FnTapStatus::secure_input("1Password"));
  EXPECT_EQ(effective_fn_tap(FnTapStatus::delivering(), true, std::nullopt), FnTapStatus::secure_input("Another app"));
  EXPECT_EQ(effective_fn_tap(FnTapStatus::armed_no_delivery(), false, "x"), FnTapStatus::armed_no_delivery());

  struct Case {
    CarbonStatus carbon;
    FnTapStatus fn;
    bool plausible;
    std::optional<std::string> line;
  };
  const std::string L = "Ctrl+Alt+Super+Space";
  const Case cases[] = {
      {CarbonStatus::registered(), FnTapStatus::delivering(), false, std::nullopt},
      {CarbonStatus::registered(), FnTapStatus::armed_no_delivery(), true, std::nullopt},
      {CarbonStatus::failed("taken"), FnTapStatus::delivering(), false,
       "Ctrl+Alt+Super+Space did not register (taken). Right Ctrl still works — pick another chord in Settings → Shortcut."},
      {CarbonStatus::registered(), FnTapStatus::armed_no_delivery(), false,
       "Right Ctrl is off — the X server has not delivered a key event to Murmel yet (press the key once). Use Ctrl+Alt+Super+Space (works "
       "without permissions)."},
      {CarbonStatus{}, FnTapStatus{}, false,
       "Right Ctrl is off — the Right Ctrl listener has not started, and Ctrl+Alt+Super+Space is not registered. No hotkey can start a take right "
       "now."},
      {CarbonStatus::failed("taken"), FnTapStatus::secure_input("Vault"), true,
       "Right Ctrl is off — Vault grabs the keyboard, and Ctrl+Alt+Super+Space did not register (taken). No hotkey can start a "
       "take — pick another chord in Settings → Shortcut."},
  };
  for (const auto& c : cases) EXPECT_EQ(degraded_line(c.carbon, c.fn, c.plausible, L), c.line);
}

TEST_F(HotkeysTest, AttemptTapInstallsOnlyWhenNotArmed) {
  Probe probe;
  Source source;
  ProcessSink sink;
  set_fn_tap_status(FnTapStatus::delivering());
  base::logging::ScopedCapture log;
  EXPECT_FALSE(attempt_tap(probe, source, sink));
  EXPECT_EQ(source.installs, 0);
  EXPECT_TRUE(log.records().empty());
  set_fn_tap_status(FnTapStatus::blocked("off"));
  source.answer = std::unexpected("no listener");
  EXPECT_TRUE(attempt_tap(probe, source, sink));
  EXPECT_EQ(status().fn_tap, FnTapStatus::blocked("no listener"));
  source.answer = false;
  EXPECT_TRUE(attempt_tap(probe, source, sink));
  EXPECT_EQ(status().fn_tap, FnTapStatus::armed_no_delivery());
}

TEST_F(HotkeysTest, ArmAtLaunchRecordsTheChordOutcomeThenArmsTheTap) {
  FakeRegistrar reg;
  Probe probe;
  Source source;
  ProcessSink sink;
  reg.refuse["Ctrl+Alt+Super+Space"] = "another app or the desktop already uses it (the X server refused the key grab)";
  arm_at_launch(active_dictate().chord, reg, probe, source, sink);
  EXPECT_EQ(status().carbon, CarbonStatus::failed("another app or the desktop already uses it (the X server refused the key grab)"));
  EXPECT_EQ(source.installs, 1);
}

TEST_F(HotkeysTest, RebindKeepsTheOldChordWhenTheNewOneIsRefused) {
  FakeRegistrar reg;
  ProcessSink sink;
  const auto old = active_dictate();
  reg.registered.insert(old.label);
  reg.refuse["Ctrl+Alt+K"] = "taken";
  auto r = rebind_and_activate(reg, chord(true, true, false, "KeyK"), "Ctrl+Alt+K", sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ctrl+Alt+K could not be registered (taken) — kept Ctrl+Alt+Super+Space");
  EXPECT_EQ(active_dictate(), old);
  EXPECT_TRUE(reg.registered.contains(old.label));

  // The same chord, already registered: only the check.
  reg.calls.clear();
  EXPECT_TRUE(rebind(reg, old.chord, old.label, old.chord, old.label, sink));
  EXPECT_EQ(reg.calls, std::vector<std::string>{});
  EXPECT_EQ(status().carbon, CarbonStatus::registered());

  // A free chord: registered first, the old one released after.
  ASSERT_TRUE(rebind_and_activate(reg, chord(true, false, true, "KeyK"), "Ctrl+Super+K", sink));
  EXPECT_EQ(reg.calls, (std::vector<std::string>{"register Ctrl+Super+K", "unregister Ctrl+Alt+Super+Space"}));
  EXPECT_EQ(active_dictate().label, "Ctrl+Super+K");
}

}  // namespace
}  // namespace hotkeys
