#include "meetings/meeting_energy.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "platform/fake_thermal_zone.h"
#include "tests/testkit/testkit.h"

namespace meetings::meeting_energy {
namespace {

using Files = std::map<std::string, std::string>;

// One supply folder of a fake power-supply tree.
void supply(const testkit::TempDir& root, const std::string& name, const Files& files) {
  std::filesystem::create_directories(root / name);
  for (const auto& [file, text] : files) testkit::write_text(root / name / file, text + "\n");
}

TEST(MeetingEnergy, BatteryFromPowerSupplyFolders) {
  struct Case {
    const char* what;
    std::map<std::string, Files> supplies;
    std::string json;
  };
  const Case cases[] = {
      {"no battery at all", {{"AC", {{"type", "Mains"}, {"online", "1"}}}},
       R"({"onAc":true,"percent":null,"minutesRemaining":null,"hasBattery":false})"},
      {"discharging, energy counters",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0",
         {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "4731"}, {"energy_full", "5000"},
          {"power_now", "3134"}}}},
       R"({"onAc":false,"percent":95,"minutesRemaining":91,"hasBattery":true})"},
      {"charging on mains, charge counters above full",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT1", {{"type", "Battery"}, {"status", "Charging"}, {"charge_now", "5200"}, {"charge_full", "5000"}}}},
       R"({"onAc":true,"percent":100,"minutesRemaining":null,"hasBattery":true})"},
      {"only a percentage", {{"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "80"}}}},
       R"({"onAc":true,"percent":80,"minutesRemaining":null,"hasBattery":true})"},
      {"a mouse battery is not the machine's",
       {{"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "10"}}}},
       R"({"onAc":true,"percent":null,"minutesRemaining":null,"hasBattery":false})"},
  };
  for (const auto& c : cases) {
    testkit::TempDir root;
    for (const auto& [name, files] : c.supplies) supply(root, name, files);
    EXPECT_EQ(to_json(battery(root.path())).dump(), c.json) << c.what;
  }
  testkit::TempDir empty;
  EXPECT_EQ(battery(empty / "missing"), BatteryReading{});
}

TEST(MeetingEnergy, BatteryRulesOverPowerSourceRecords) {
  const auto bat = [](std::optional<std::string> state, std::optional<std::int64_t> cur, std::optional<std::int64_t> max) {
    return PowerSource{"InternalBattery", std::move(state), cur, max};
  };
  EXPECT_EQ(battery_from_sources({bat("Battery Power", 4731, 5000)}, -1).percent, 95);
  EXPECT_FALSE(battery_from_sources({bat("Battery Power", 4731, 5000)}, -1).on_ac);
  EXPECT_EQ(battery_from_sources({bat("AC Power", -20, 5000)}, -1).percent, 0);
  EXPECT_EQ(battery_from_sources({bat("AC Power", 1, 0)}, -1).percent, std::nullopt);
  EXPECT_FALSE(battery_from_sources({bat(std::nullopt, 1, 10)}, -1).has_battery);
  EXPECT_EQ(battery_from_sources({bat("AC Power", 1, 10)}, 5430).minutes_remaining, 91);
  for (double unknown : {-1.0, -2.0, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(battery_from_sources({bat("AC Power", 1, 10)}, unknown).minutes_remaining, std::nullopt) << unknown;
  // The first source without a type, or with an internal battery's, is the battery.
  const auto r = battery_from_sources({PowerSource{"UPS", "Battery Power", 1, 2}, PowerSource{std::nullopt, "AC Power", 3, 4}}, -1);
  EXPECT_EQ(r.percent, 75);
  EXPECT_EQ(thermal_text(thermal_from_level(7)), "unknown");
  EXPECT_EQ(thermal_text(thermal_from_level(2)), "serious");
}

// The record's thermal state is the kernel's: a zone past its passive trip point is
// throttling ("serious"); a machine without thermal zones says "unknown".
TEST(MeetingEnergy, SystemProbeReadsTheThermalZones) {
  testkit::TempDir dir;
  platform::test_support::write_thermal_zone(dir / "thermal", "thermal_zone0", 91000,
                                             {{"active", 60000}, {"passive", 90000}, {"critical", 105000}});
  SystemProbe probe({}, dir / "power", dir / "thermal");
  EXPECT_EQ(thermal_text(probe.thermal()), "serious");
  SystemProbe bare({}, dir / "power", dir / "no-thermal");
  EXPECT_EQ(thermal_text(bare.thermal()), "unknown");
}

TEST(MeetingEnergy, DiagnosticsJsonInKeyOrder) {
  MeetingDiagnostics d;
  d.thermal_at_start = ThermalState::fair;
  d.battery_at_start.percent = 50;
  d.pill_visible = true;
  EXPECT_EQ(d.to_json_text(),
            R"({"version":1,"thermalAtStart":"fair","thermalAtEnd":null,"thermalTransitions":[],)"
            R"("batteryAtStart":{"onAc":true,"percent":50,"minutesRemaining":null,"hasBattery":false},)"
            R"("batteryAtEnd":null,"pillVisible":true,"stopReason":null,"track_rates":[],"inputRetunes":[]})");
  EXPECT_EQ(d.last_thermal(), ThermalState::fair);
  d.thermal_transitions.push_back({12.5, ThermalState::fair, ThermalState::critical});
  EXPECT_EQ(d.last_thermal(), ThermalState::critical);
  EXPECT_NE(d.to_json_text().find(R"("thermalTransitions":[{"atSeconds":12.5,"from":"fair","to":"critical"}])"),
            std::string::npos);
}

}  // namespace
}  // namespace meetings::meeting_energy
