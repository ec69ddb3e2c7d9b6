#pragma once
// What the system-audio tap tells the meeting watchdog on each tick, and the record of
// what the watchdog did about a tap that went silent. The tap pump fills the snapshot;
// the ghost check that reads it plugs into the session as its ghost step.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace meetings {

struct TapLiveness {
  std::chrono::nanoseconds silent_for{0};   // since the tap last drained a non-zero sample
  std::chrono::nanoseconds no_data_for{0};  // since the tap last drained anything
  bool ever_heard = false;
  // routed output, exclusive flag inverted, dispatch queue present, output activity (0/1/2)
  bool routed_output = true;
  bool exclusive_inverted = false;
  bool dispatch_queue = true;
  std::uint8_t output_activity = 2;
  std::uint64_t last_host_ns = 0;
};

// The rebuild attempts and the verdict, kept with the meeting when it stops. Each
// attempt and the verdict are kept in their stored JSON form.
struct TapRebuildLog {
  std::vector<std::string> attempts;
  std::optional<std::string> verdict;
};

}  // namespace meetings
