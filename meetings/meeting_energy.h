#pragma once
// The conditions a meeting was recorded under: the machine's thermal state at start,
// at end and every change between, the battery or mains power at start and end,
// whether the floating pill was on screen, why the meeting stopped, the tracks'
// measured rates and the capture's input re-tunes. Kept as JSON with the meeting row.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/journal_types.h"
#include "meetings/meeting_capture.h"
#include "platform/system_facts.h"

namespace meetings::meeting_energy {

enum class ThermalState { nominal, fair, serious, critical, unknown };
// "nominal", "fair", "serious", "critical", "unknown".
std::string_view thermal_text(ThermalState state);
// The system's levels 0..3; anything else is unknown.
ThermalState thermal_from_level(std::int64_t level);

struct BatteryReading {
  std::optional<std::int64_t> minutes_remaining;
  std::optional<std::uint8_t> percent;
  bool on_ac = true;
  bool has_battery = false;
  bool operator==(const BatteryReading&) const = default;
};
// {"onAc", "percent", "minutesRemaining", "hasBattery"} in that order.
nlohmann::ordered_json to_json(const BatteryReading& b);

// One power source as the power-source list describes it; a field that could not be
// read is none.
struct PowerSource {
  std::optional<std::string> type;   // "InternalBattery", "Mains", "USB", ...
  std::optional<std::string> state;  // "Battery Power" or "AC Power"
  std::optional<std::int64_t> current_capacity;
  std::optional<std::int64_t> max_capacity;
};

// The reading from a list of power sources and the time-remaining estimate in seconds
// (negative: unknown or unlimited). Without a battery among them: the default reading.
BatteryReading battery_from_sources(const std::vector<PowerSource>& sources, double time_remaining_seconds);

struct PowerSnapshot {
  std::vector<PowerSource> sources;
  double time_remaining_seconds = -1;
};
// The kernel's power-supply folder read as power sources: a "Battery" supply is the
// internal battery (one scoped to a device, such as a mouse, is not); the state is
// "Battery Power" while it discharges and no mains or USB supply is online; capacities
// come from energy, else charge, else the percentage; the time remaining from the
// discharge power or current.
PowerSnapshot read_power_supplies(const std::filesystem::path& root = "/sys/class/power_supply");

// This machine's battery.
BatteryReading battery(const std::filesystem::path& power_supply_root = "/sys/class/power_supply");

struct ThermalTransition {
  double at_seconds = 0;
  ThermalState from = ThermalState::unknown;
  ThermalState to = ThermalState::unknown;
};

struct MeetingDiagnostics {
  std::uint32_t version = 1;
  ThermalState thermal_at_start = ThermalState::unknown;
  std::optional<ThermalState> thermal_at_end;
  std::vector<ThermalTransition> thermal_transitions;
  BatteryReading battery_at_start;
  std::optional<BatteryReading> battery_at_end;
  bool pill_visible = false;
  std::optional<std::string> stop_reason;
  std::vector<meetings::TrackRate> track_rates;
  std::vector<meetings::InputRetune> input_retunes;

  // The thermal state last seen: the last transition's target, or the start state.
  ThermalState last_thermal() const;
  // The stored JSON text; "{}" when it cannot be written.
  std::string to_json_text() const;
};
nlohmann::ordered_json to_json(const MeetingDiagnostics& d);

// The readings a meeting records, behind one seam so a controller runs without hardware.
class EnergyProbe {
 public:
  virtual ~EnergyProbe() = default;
  virtual ThermalState thermal() = 0;
  virtual BatteryReading battery() = 0;
  virtual bool pill_visible() = 0;
};

// The record's state for the kernel's thermal reading.
ThermalState thermal_state(platform::ThermalPressure pressure);

// This machine: the thermal state from the kernel's thermal zones, the battery from the
// power-supply folder, the pill from the flag the caller names.
class SystemProbe final : public EnergyProbe {
 public:
  explicit SystemProbe(std::function<bool()> pill_visible = {},
                       std::filesystem::path power_supply_root = "/sys/class/power_supply",
                       std::filesystem::path thermal_root = "/sys/class/thermal")
      : pill_visible_(std::move(pill_visible)),
        root_(std::move(power_supply_root)),
        thermal_root_(std::move(thermal_root)) {}
  ThermalState thermal() override { return thermal_state(platform::read_thermal(thermal_root_)); }
  BatteryReading battery() override { return meetings::meeting_energy::battery(root_); }
  bool pill_visible() override { return pill_visible_ && pill_visible_(); }

 private:
  std::function<bool()> pill_visible_;
  std::filesystem::path root_;
  std::filesystem::path thermal_root_;
};

}  // namespace meetings::meeting_energy
