#pragma once
// What the system-audio tap tells the meeting watchdog on each tick, and the record of
// what the watchdog did about a tap that went silent. The tap pump fills the snapshot;
// the ghost check that reads it plugs into the session as its ghost step
// (meetings/tap_watchdog.h), which also writes the record's stored JSON form.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace meetings {

struct TapLiveness {
  std::chrono::nanoseconds silent_for{0};   // since the tap last drained a non-zero sample
  std::chrono::nanoseconds no_data_for{0};  // summed gaps between pumps that drained nothing
  bool ever_heard = false;
  // routed output, exclusive flag inverted, dispatch queue present, output activity
  // (0 nobody playing, 1 somebody playing, 2 unknown)
  bool routed_output = true;
  bool exclusive_inverted = false;
  bool dispatch_queue = true;
  std::uint8_t output_activity = 2;
  std::uint64_t last_host_ns = 0;
};

// Possible causes of a silent tap, as bits 0..4.
struct SilenceCauses {
  static constexpr std::uint8_t kOutputRoutedElsewhere = 1 << 0;
  static constexpr std::uint8_t kEveryoneMuted = 1 << 1;
  static constexpr std::uint8_t kExclusiveFlagInverted = 1 << 2;
  static constexpr std::uint8_t kNilDispatchQueue = 1 << 3;
  static constexpr std::uint8_t kIoprocNotFiring = 1 << 4;
  std::uint8_t bits = 0;
  bool operator==(const SilenceCauses&) const = default;
};

// Why a rebuild attempt was started: "all_zero_buffers", "ioproc_silent",
// "previous_rebuild_timed_out".
enum class RebuildKind : std::uint8_t { AllZeroBuffers = 0, IoprocSilent = 1, PreviousRebuildTimedOut = 2 };

struct RebuildOutcome {
  enum class Kind { Pending, Succeeded, Failed, TimedOut, Unknown };
  Kind kind = Kind::Pending;
  std::uint8_t failed_at = 0;  // a rebuild step code, Failed only
  std::int32_t os_status = 0;  // Failed only
  bool operator==(const RebuildOutcome&) const = default;
};

// Why the watchdog gave up: "permission_likely_denied", "no_system_audio_observed",
// "ghost_tap_unrecovered".
enum class TapVerdict : std::uint8_t { PermissionLikelyDenied = 0, NoSystemAudioObserved = 1, GhostTapUnrecovered = 2 };

struct TapRebuildAttempt {
  std::uint64_t at_ms = 0;      // meeting time of the decision
  std::uint64_t host_ns = 0;    // the tap's last anchor time then
  std::uint64_t silent_ms = 0;  // how long the tap had been silent then
  RebuildOutcome outcome;
  std::uint32_t attempt = 0;  // 1, 2 or 3
  SilenceCauses causes;
  RebuildKind kind = RebuildKind::AllZeroBuffers;
  bool operator==(const TapRebuildAttempt&) const = default;
};

// The rebuild attempts and the verdict, kept with the meeting when it stops.
struct TapRebuildLog {
  std::vector<TapRebuildAttempt> attempts;
  std::optional<TapVerdict> verdict;
};

}  // namespace meetings
