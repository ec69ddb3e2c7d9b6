#pragma once
// Whether the kernel holds the mapping at an address as advised for transparent huge
// pages: its "hg" flag in /proc/self/smaps.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace transcribe::host_pages_test {

// Whether this kernel has transparent huge pages to advise.
inline bool kernel_has_them() { return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"); }

inline bool advised_at(const void* addr) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &lo, &hi) == 2 && line.find(' ') > line.find('-')) {
      inside = a >= lo && a < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string f;
      while (flags >> f) {
        if (f == "hg") return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace transcribe::host_pages_test
