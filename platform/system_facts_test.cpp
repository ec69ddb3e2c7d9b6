#include "platform/system_facts.h"

#include <gtest/gtest.h>

#include <map>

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

TEST(FreeDiskBytes, MeasuresTheFolderOrSaysItCannot) {
  testkit::TempDir dir;
  auto free = free_disk_bytes(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(free_disk_bytes(dir / "missing" / "deeper"));
}

}  // namespace
}  // namespace platform
