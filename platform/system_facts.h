#pragma once
// Facts about the machine a long recording depends on: free disk space where it is
// written, the battery's charge and how hot the machine runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// What the power supply says about running on battery.
struct BatteryReading {
  bool on_ac = true;
  bool known = false;  // false when no battery charge could be read
  std::uint8_t percent = 0;
  bool operator==(const BatteryReading&) const = default;
};

// The first word of a kernel value file (/sys), and that word as a whole decimal
// number; none when the file cannot be read or the word is not a number.
std::optional<std::string> sysfs_word(const std::filesystem::path& file);
std::optional<std::int64_t> sysfs_int(const std::filesystem::path& file);

// Bytes available to this user on the file system holding `path` (available blocks
// times fragment size); none when the statistics cannot be read.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

// The battery from the kernel's power-supply folder: the first supply of type
// "Battery" with a readable "capacity" gives the charge; the machine counts as on AC
// when a mains or USB supply is online or the battery is not discharging. Without a
// battery: on AC, charge unknown.
BatteryReading read_battery(const std::filesystem::path& power_supply_root = "/sys/class/power_supply");

// How hot the machine runs, in the steps recording decisions use: Fair when fans have
// come on, Serious when the kernel throttles the processor, Critical when the machine
// is at the point of emergency action.
enum class ThermalPressure { Unknown, Nominal, Fair, Serious, Critical };

// From the kernel's thermal zones (`thermal_zone*` under `thermal_root`): each zone not
// marked disabled, with a readable temperature and at least one trip point above 0 °C,
// is placed against its own trip points — at or above a "critical" or "hot" one:
// Critical; a "passive" one (the kernel throttles): Serious; an "active" one (a fan
// step): Fair; below them all: Nominal. The hottest verdict of all zones counts. Zones
// without usable trip points say nothing, since their limits are unknown; with no zone
// that says anything: Unknown.
ThermalPressure read_thermal(const std::filesystem::path& thermal_root = "/sys/class/thermal");

}  // namespace platform
