#pragma once
// The process's resident memory as the kernel counts it in /proc/self/status: the peak
// since the last reset (VmHWM) and the size now (VmRSS), for the benches' memory figures.
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace bench::peak_memory {

// One KiB figure of /proc/self/status ("VmHWM", "VmRSS"); 0 when the field is missing.
inline long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  return 0;
}

// Restarts the high-water mark at the size now, so a case's peak is its own.
inline void reset() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The peak resident size since the last reset, in MiB.
inline double peak_mib() {
  return static_cast<double>(status_kib("VmHWM")) / 1024.0;
}

}  // namespace bench::peak_memory
