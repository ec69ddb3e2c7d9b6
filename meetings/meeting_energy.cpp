#include "meetings/meeting_energy.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/json_fields.h"

namespace meetings::meeting_energy {
namespace fs = std::filesystem;

std::string_view thermal_text(ThermalState state) {
  switch (state) {
    case ThermalState::nominal: return "nominal";
    case ThermalState::fair: return "fair";
    case ThermalState::serious: return "serious";
    case ThermalState::critical: return "critical";
    case ThermalState::unknown: return "unknown";
  }
  return "unknown";
}

ThermalState thermal_from_level(std::int64_t level) {
  switch (level) {
    case 0: return ThermalState::nominal;
    case 1: return ThermalState::fair;
    case 2: return ThermalState::serious;
    case 3: return ThermalState::critical;
    default: return ThermalState::unknown;
  }
}

ThermalState thermal_state(platform::ThermalPressure pressure) {
  switch (pressure) {
    case platform::ThermalPressure::Nominal: return ThermalState::nominal;
    case platform::ThermalPressure::Fair: return ThermalState::fair;
    case platform::ThermalPressure::Serious: return ThermalState::serious;
    case platform::ThermalPressure::Critical: return ThermalState::critical;
    case platform::ThermalPressure::Unknown: break;
  }
  return ThermalState::unknown;
}

nlohmann::ordered_json to_json(const BatteryReading& b) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, b, on_ac, percent, minutes_remaining, has_battery);
  return j;
}

BatteryReading battery_from_sources(const std::vector<PowerSource>& sources, double time_remaining_seconds) {
  const PowerSource* bat = nullptr;
  for (const auto& s : sources) {
    if (!s.type || s.type->find("InternalBattery") != std::string::npos) {
      bat = &s;
      break;
    }
  }
  BatteryReading r;
  if (!bat) return r;
  r.on_ac = bat->state != "Battery Power";
  r.has_battery = bat->state.has_value() && bat->max_capacity && *bat->max_capacity >= 1;
  if (bat->current_capacity && bat->max_capacity && *bat->max_capacity >= 1) {
    const double pct = static_cast<double>(std::max<std::int64_t>(*bat->current_capacity, 0)) /
                       static_cast<double>(*bat->max_capacity) * 100.0;
    r.percent = static_cast<std::uint8_t>(std::clamp(std::round(pct), 0.0, 100.0));
  }
  if (std::isfinite(time_remaining_seconds) && time_remaining_seconds > 0)
    r.minutes_remaining = static_cast<std::int64_t>(std::round(time_remaining_seconds / 60.0));
  return r;
}

using platform::sysfs_int;
using platform::sysfs_word;

PowerSnapshot read_power_supplies(const fs::path& root) {
  PowerSnapshot snap;
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(root, ec)) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end());  // the kernel lists supplies in no fixed order

  bool mains_online = false;
  for (const auto& d : dirs) {
    auto type = sysfs_word(d / "type");
    if ((type == "Mains" || type == "USB") && sysfs_int(d / "online") == 1) mains_online = true;
  }
  for (const auto& d : dirs) {
    PowerSource s;
    auto type = sysfs_word(d / "type");
    const bool internal = type == "Battery" && sysfs_word(d / "scope").value_or("System") != "Device";
    s.type = internal ? std::optional<std::string>("InternalBattery") : type;
    if (internal) {
      if (auto status = sysfs_word(d / "status")) {
        const bool discharging = *status == "Discharging" && !mains_online;
        s.state = discharging ? "Battery Power" : "AC Power";
        if (discharging && snap.time_remaining_seconds < 0) {
          // Hours left = stored energy / power drawn (or charge / current).
          auto now = sysfs_int(d / "energy_now");
          auto rate = sysfs_int(d / "power_now");
          if (!now || !rate) {
            now = sysfs_int(d / "charge_now");
            rate = sysfs_int(d / "current_now");
          }
          if (now && rate && *rate > 0)
            snap.time_remaining_seconds = static_cast<double>(*now) / static_cast<double>(*rate) * 3600.0;
        }
      } else if (mains_online) {
        s.state = "AC Power";
      }
      if (auto now = sysfs_int(d / "energy_now"), full = sysfs_int(d / "energy_full"); now && full) {
        s.current_capacity = now;
        s.max_capacity = full;
      } else if (auto cnow = sysfs_int(d / "charge_now"), cfull = sysfs_int(d / "charge_full"); cnow && cfull) {
        s.current_capacity = cnow;
        s.max_capacity = cfull;
      } else if (auto pct = sysfs_int(d / "capacity")) {
        s.current_capacity = pct;
        s.max_capacity = 100;
      }
    } else if ((type == "Mains" || type == "USB") && sysfs_int(d / "online") == 1) {
      s.state = "AC Power";
    }
    snap.sources.push_back(std::move(s));
  }
  return snap;
}

BatteryReading battery(const fs::path& power_supply_root) {
  auto snap = read_power_supplies(power_supply_root);
  return battery_from_sources(snap.sources, snap.time_remaining_seconds);
}

ThermalState MeetingDiagnostics::last_thermal() const {
  return thermal_transitions.empty() ? thermal_at_start : thermal_transitions.back().to;
}

nlohmann::ordered_json to_json(const MeetingDiagnostics& d) {
  using J = nlohmann::ordered_json;
  J j;
  MURMEL_JSON_FIELDS(j, d, version);
  j["thermalAtStart"] = thermal_text(d.thermal_at_start);
  j["thermalAtEnd"] = d.thermal_at_end ? J(thermal_text(*d.thermal_at_end)) : J(nullptr);
  J transitions = J::array();
  for (const auto& t : d.thermal_transitions) {
    J one;
    one["atSeconds"] = std::isfinite(t.at_seconds) ? J(t.at_seconds) : J(nullptr);
    one["from"] = thermal_text(t.from);
    one["to"] = thermal_text(t.to);
    transitions.push_back(std::move(one));
  }
  j["thermalTransitions"] = std::move(transitions);
  MURMEL_JSON_FIELDS(j, d, battery_at_start, battery_at_end, pill_visible, stop_reason);
  MURMEL_JSON_FIELDS_AS_NAMED(j, d, track_rates);
  MURMEL_JSON_FIELDS(j, d, input_retunes);
  return j;
}

std::string MeetingDiagnostics::to_json_text() const {
  try {
    return to_json(*this).dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

}  // namespace meetings::meeting_energy
