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

namespace {

std::optional<std::string> read_word(const fs::path& p) {
  std::ifstream in(p);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  return word;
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
    auto type = read_word(s / "type");
    if (!type) continue;
    if (*type == "Mains" || *type == "USB") {
      if (read_word(s / "online") == "1") mains_online = true;
    } else if (*type == "Battery" && !battery) {
      auto cap = read_word(s / "capacity");
      unsigned value = 0;
      if (!cap) continue;
      auto [p, err] = std::from_chars(cap->data(), cap->data() + cap->size(), value);
      if (err != std::errc() || p != cap->data() + cap->size() || value > 100) continue;
      BatteryReading b;
      b.known = true;
      b.percent = static_cast<std::uint8_t>(value);
      b.on_ac = read_word(s / "status").value_or("Unknown") != "Discharging";
      battery = b;
    }
  }
  if (!battery) return BatteryReading{true, false, 0};
  if (mains_online) battery->on_ac = true;
  return *battery;
}

}  // namespace platform
