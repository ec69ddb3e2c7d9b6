#include "platform/system_facts.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

std::optional<std::string> sysfs_word(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  return word;
}

std::optional<std::int64_t> sysfs_int(const fs::path& file) {
  auto word = sysfs_word(file);
  if (!word) return std::nullopt;
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(word->data(), word->data() + word->size(), value);
  if (err != std::errc() || end != word->data() + word->size()) return std::nullopt;
  return value;
}

namespace {

// One zone's verdict; none when it cannot tell.
std::optional<ThermalPressure> zone_pressure(const fs::path& zone) {
  if (sysfs_word(zone / "mode") == "disabled") return std::nullopt;
  const auto temp = sysfs_int(zone / "temp");  // millidegrees Celsius
  if (!temp) return std::nullopt;
  bool any_trip = false;
  ThermalPressure out = ThermalPressure::Nominal;
  // Trip points are numbered from 0 without gaps; a zone has a handful at most.
  for (int i = 0; i < 64; ++i) {
    const auto prefix = "trip_point_" + std::to_string(i);
    const auto type = sysfs_word(zone / (prefix + "_type"));
    if (!type) break;
    const auto at = sysfs_int(zone / (prefix + "_temp"));
    // 0 and below, and the kernel's "no value" markers, are trip points not in use.
    if (!at || *at <= 0) continue;
    ThermalPressure step;
    if (*type == "critical" || *type == "hot") step = ThermalPressure::Critical;
    else if (*type == "passive") step = ThermalPressure::Serious;
    else if (*type == "active") step = ThermalPressure::Fair;
    else continue;
    any_trip = true;
    if (*temp >= *at) out = std::max(out, step);
  }
  if (!any_trip) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::uint64_t> free_disk_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

BatteryReading read_battery(const fs::path& root) {
  std::vector<fs::path> supplies;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) supplies.push_back(it->path());
  std::sort(supplies.begin(), supplies.end());
  bool mains_online = false;
  std::optional<BatteryReading> battery;
  for (const auto& s : supplies) {
    auto type = sysfs_word(s / "type");
    if (!type) continue;
    if (*type == "Mains" || *type == "USB") {
      if (sysfs_word(s / "online") == "1") mains_online = true;
    } else if (*type == "Battery" && !battery) {
      auto cap = sysfs_word(s / "capacity");
      unsigned value = 0;
      if (!cap) continue;
      auto [p, err] = std::from_chars(cap->data(), cap->data() + cap->size(), value);
      if (err != std::errc() || p != cap->data() + cap->size() || value > 100) continue;
      BatteryReading b;
      b.known = true;
      b.percent = static_cast<std::uint8_t>(value);
      b.on_ac = sysfs_word(s / "status").value_or("Unknown") != "Discharging";
      battery = b;
    }
  }
  if (!battery) return BatteryReading{true, false, 0};
  if (mains_online) battery->on_ac = true;
  return *battery;
}

ThermalPressure read_thermal(const fs::path& root) {
  std::optional<ThermalPressure> hottest;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("thermal_zone")) continue;
    if (auto p = zone_pressure(it->path())) hottest = std::max(hottest.value_or(*p), *p);
  }
  return hottest.value_or(ThermalPressure::Unknown);
}

}  // namespace platform
