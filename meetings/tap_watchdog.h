#pragma once
// The ghost check: a tap that runs but delivers only silence. On each watchdog tick a
// pure decision looks at the tap's liveness and the check's own state, and the state is
// updated from the decision. A "rebuild" is recorded, logged and watched; nothing is
// torn down or reopened, and the tap keeps running. After three attempts the check
// gives up with a verdict. The record goes with the meeting as JSON.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "meetings/meeting_session.h"
#include "meetings/tap_liveness.h"

namespace meetings {

inline constexpr std::uint32_t kRebuildBudget = 3;

// Names of the set bits in bit order joined by "|", or "none".
std::string causes_log_string(SilenceCauses causes);
std::string_view rebuild_kind_text(RebuildKind kind);
std::string_view verdict_text(TapVerdict verdict);
// Rebuild step codes 0..6: "AudioDeviceStop" ... "AudioDeviceCreateIOProcIDWithBlock+AudioDeviceStart".
std::string_view rebuild_step_text(std::uint8_t step);
// None while pending, else "succeeded", "failed", "timed_out", "unknown".
std::optional<std::string_view> outcome_text(const RebuildOutcome& outcome);

// The causes the liveness points at.
SilenceCauses silence_causes(const TapLiveness& liveness);

struct GhostWatchdog {
  std::vector<TapRebuildAttempt> attempts;
  std::optional<TapVerdict> verdict;
  std::optional<std::chrono::nanoseconds> pending_since;
  std::optional<std::chrono::nanoseconds> cooldown_until;
  std::uint32_t count = 0;
  bool gave_up = false;
  bool other_output_while_silent = false;
};

struct TapInputs {
  std::chrono::nanoseconds now{0};  // meeting time
  TapLiveness liveness;
  std::optional<std::chrono::nanoseconds> pending_since;
  std::optional<std::chrono::nanoseconds> cooldown_until;
  std::uint32_t count = 0;
  bool gave_up = false;
  bool other_output_while_silent = false;

  static TapInputs of(std::chrono::nanoseconds now, const TapLiveness& liveness, const GhostWatchdog& w);
};

struct TapAction {
  enum class Kind { None, Rebuild, Close, GiveUp };
  Kind kind = Kind::None;
  std::uint32_t attempt = 0;  // Rebuild: the attempt's number; GiveUp: the count
  RebuildKind rebuild = RebuildKind::AllZeroBuffers;
  SilenceCauses causes;
  RebuildOutcome::Kind outcome = RebuildOutcome::Kind::Succeeded;  // Close
  TapVerdict verdict = TapVerdict::NoSystemAudioObserved;         // GiveUp
};

TapAction ghost_tick(const TapInputs& in);

// Updates the check's state from a decision taken at `now`.
void apply(GhostWatchdog& w, const TapAction& action, std::chrono::nanoseconds now, const TapLiveness& liveness);

// The session's ghost step: decides, updates its own state, replaces the session's
// record with a copy and logs what happened.
GhostStep make_ghost_step();

nlohmann::json to_json(const TapRebuildAttempt& attempt);
nlohmann::json to_json(const TapRebuildLog& log);
// The compact text stored with the meeting.
std::string to_json_text(const TapRebuildLog& log);

}  // namespace meetings
