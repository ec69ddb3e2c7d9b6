#pragma once
// Tests: a thermal zone laid out as the kernel shows it under /sys/class/thermal, one
// value per file, temperatures in millidegrees Celsius.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/testkit/testkit.h"

namespace platform::test_support {

struct TripPoint {
  std::string type;  // "critical", "hot", "passive", "active"
  std::int64_t millidegrees = 0;
};

inline void write_thermal_zone(const std::filesystem::path& root, const std::string& zone, std::int64_t millidegrees,
                               const std::vector<TripPoint>& trips, const std::string& mode = "enabled") {
  const auto dir = root / zone;
  std::filesystem::create_directories(dir);
  testkit::write_text(dir / "type", "acpitz\n");
  testkit::write_text(dir / "mode", mode + "\n");
  testkit::write_text(dir / "temp", std::to_string(millidegrees) + "\n");
  for (std::size_t i = 0; i < trips.size(); ++i) {
    const auto prefix = "trip_point_" + std::to_string(i);
    testkit::write_text(dir / (prefix + "_type"), trips[i].type + "\n");
    testkit::write_text(dir / (prefix + "_temp"), std::to_string(trips[i].millidegrees) + "\n");
  }
}

}  // namespace platform::test_support
