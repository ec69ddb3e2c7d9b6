#pragma once
// Facts about the machine a long recording depends on: free disk space where it is
// written and the battery's charge.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// What the power supply says about running on battery.
struct BatteryReading {
  bool on_ac = true;
  bool known = false;  // false when no battery charge could be read
  std::uint8_t percent = 0;
  bool operator==(const BatteryReading&) const = default;
};

// Bytes available to this user on the file system holding `path` (available blocks
// times fragment size); none when the statistics cannot be read.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

// The battery from the kernel's power-supply folder: the first supply of type
// "Battery" with a readable "capacity" gives the charge; the machine counts as on AC
// when a mains or USB supply is online or the battery is not discharging. Without a
// battery: on AC, charge unknown.
BatteryReading read_battery(const std::filesystem::path& power_supply_root = "/sys/class/power_supply");

}  // namespace platform
