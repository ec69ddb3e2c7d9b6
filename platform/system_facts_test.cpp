#include "platform/system_facts.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/fake_thermal_zone.h"
#include "tests/testkit/testkit.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A power-supply folder as the kernel lays it out: one folder per supply with one
// value per file.
void supply(const fs::path& root, const std::string& name, const std::map<std::string, std::string>& values) {
  fs::create_directories(root / name);
  for (const auto& [k, v] : values) testkit::write_text(root / name / k, v + "\n");
}

TEST(ReadBattery, FromThePowerSupplyFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> layout;
    BatteryReading want;
  };
  const Case cases[] = {
      {"no power-supply folder", [](const fs::path&) {}, {true, false, 0}},
      {"a desktop on mains only", [](const fs::path& r) { supply(r, "AC", {{"type", "Mains"}, {"online", "1"}}); },
       {true, false, 0}},
      {"discharging laptop",
       [](const fs::path& r) {
         supply(r, "AC", {{"type", "Mains"}, {"online", "0"}});
         supply(r, "BAT0", {{"type", "Battery"}, {"capacity", "85"}, {"status", "Discharging"}});
       },
       {false, true, 85}},
      {"charging laptop",
       [](const fs::path& r) { supply(r, "BAT0", {{"type", "Battery"}, {"capacity", "19"}, {"status", "Charging"}}); },
       {true, true, 19}},
      {"mains online wins over a discharging status",
       [](const fs::path& r) {
         supply(r, "ADP1", {{"type", "Mains"}, {"online", "1"}});
         supply(r, "BAT1", {{"type", "Battery"}, {"capacity", "50"}, {"status", "Discharging"}});
       },
       {true, true, 50}},
      {"an unreadable charge is unknown",
       [](const fs::path& r) { supply(r, "BAT0", {{"type", "Battery"}, {"capacity", "lots"}, {"status", "Discharging"}}); },
       {true, false, 0}},
      {"a charge over 100 is not believed",
       [](const fs::path& r) { supply(r, "BAT0", {{"type", "Battery"}, {"capacity", "300"}, {"status", "Discharging"}}); },
       {true, false, 0}},
      {"a peripheral's battery after a readable one is ignored",
       [](const fs::path& r) {
         supply(r, "BAT0", {{"type", "Battery"}, {"capacity", "70"}, {"status", "Discharging"}});
         supply(r, "hidpp_battery_0", {{"type", "Battery"}, {"capacity", "5"}, {"status", "Discharging"}});
       },
       {false, true, 70}},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    auto root = dir / "power_supply";
    c.layout(root);
    EXPECT_EQ(read_battery(root), c.want) << c.name;
  }
}

TEST(ReadThermal, PlacesEachZoneAgainstItsOwnTripPoints) {
  using test_support::write_thermal_zone;
  using T = ThermalPressure;
  // A laptop's zone: fans at 55 °C, throttling at 90 °C, shutdown at 105 °C.
  const std::vector<test_support::TripPoint> laptop = {
      {"active", 55000}, {"passive", 90000}, {"hot", 100000}, {"critical", 105000}};
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> layout;
    ThermalPressure want;
  };
  const Case cases[] = {
      {"no thermal folder", [](const fs::path&) {}, T::Unknown},
      {"cool", [&](const fs::path& r) { write_thermal_zone(r, "thermal_zone0", 41000, laptop); }, T::Nominal},
      {"fans on", [&](const fs::path& r) { write_thermal_zone(r, "thermal_zone0", 55000, laptop); }, T::Fair},
      {"throttling", [&](const fs::path& r) { write_thermal_zone(r, "thermal_zone0", 93500, laptop); }, T::Serious},
      {"at the hot trip", [&](const fs::path& r) { write_thermal_zone(r, "thermal_zone0", 100000, laptop); },
       T::Critical},
      {"at the critical trip",
       [](const fs::path& r) { write_thermal_zone(r, "thermal_zone0", 106000, {{"critical", 105000}}); },
       T::Critical},
      {"the hottest zone counts",
       [&](const fs::path& r) {
         write_thermal_zone(r, "thermal_zone0", 30000, laptop);
         write_thermal_zone(r, "thermal_zone1", 95000, {{"passive", 95000}});
       },
       T::Serious},
      {"a zone without trip points says nothing",
       [](const fs::path& r) { write_thermal_zone(r, "thermal_zone0", 120000, {}); }, T::Unknown},
      {"trip points at 0 are not in use",
       [](const fs::path& r) {
         write_thermal_zone(r, "thermal_zone0", 45000, {{"passive", 0}, {"critical", -273200}});
       },
       T::Unknown},
      {"a disabled zone says nothing",
       [&](const fs::path& r) {
         write_thermal_zone(r, "thermal_zone0", 110000, laptop, "disabled");
         write_thermal_zone(r, "thermal_zone1", 40000, laptop);
       },
       T::Nominal},
      {"an unreadable temperature says nothing",
       [&](const fs::path& r) {
         write_thermal_zone(r, "thermal_zone0", 0, laptop);
         testkit::write_text(r / "thermal_zone0" / "temp", "n/a\n");
       },
       T::Unknown},
      {"cooling devices are not zones",
       [&](const fs::path& r) { write_thermal_zone(r, "cooling_device0", 110000, laptop); }, T::Unknown},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    auto root = dir / "thermal";
    c.layout(root);
    EXPECT_EQ(read_thermal(root), c.want) << c.name;
  }
}

TEST(FreeDiskBytes, MeasuresTheFolderOrSaysItCannot) {
  testkit::TempDir dir;
  auto free = free_disk_bytes(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(free_disk_bytes(dir / "missing" / "deeper"));
}

}  // namespace
}  // namespace platform
