#include "meetings/tap_watchdog.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/logging.h"

namespace meetings {

using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr std::string_view kTarget = "murmel::meetings::meeting";
constexpr nanoseconds kSilentTrigger = seconds(30);
constexpr nanoseconds kAttemptExpiry = seconds(120);
constexpr nanoseconds kCooldown = seconds(15);

constexpr std::string_view kCauseNames[] = {"output_routed_elsewhere", "everyone_muted", "exclusive_flag_inverted",
                                            "nil_dispatch_queue", "ioproc_not_firing"};

std::uint64_t to_ms(nanoseconds d) {
  return d <= nanoseconds(0) ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

}  // namespace

std::string causes_log_string(SilenceCauses causes) {
  std::string out;
  for (int bit = 0; bit < 5; ++bit) {
    if (!(causes.bits & (1 << bit))) continue;
    if (!out.empty()) out += '|';
    out += kCauseNames[bit];
  }
  return out.empty() ? "none" : out;
}

std::string_view rebuild_kind_text(RebuildKind kind) {
  switch (kind) {
    case RebuildKind::AllZeroBuffers: return "all_zero_buffers";
    case RebuildKind::IoprocSilent: return "ioproc_silent";
    case RebuildKind::PreviousRebuildTimedOut: return "previous_rebuild_timed_out";
  }
  return "";
}

std::string_view verdict_text(TapVerdict verdict) {
  switch (verdict) {
    case TapVerdict::PermissionLikelyDenied: return "permission_likely_denied";
    case TapVerdict::NoSystemAudioObserved: return "no_system_audio_observed";
    case TapVerdict::GhostTapUnrecovered: return "ghost_tap_unrecovered";
  }
  return "";
}

std::string_view rebuild_step_text(std::uint8_t step) {
  constexpr std::string_view names[] = {"AudioDeviceStop",
                                        "AudioDeviceDestroyIOProcID",
                                        "AudioHardwareDestroyAggregateDevice",
                                        "AudioHardwareDestroyProcessTap",
                                        "AudioHardwareCreateProcessTap",
                                        "AudioHardwareCreateAggregateDevice",
                                        "AudioDeviceCreateIOProcIDWithBlock+AudioDeviceStart"};
  return step < std::size(names) ? names[step] : "";
}

std::optional<std::string_view> outcome_text(const RebuildOutcome& outcome) {
  switch (outcome.kind) {
    case RebuildOutcome::Kind::Pending: return std::nullopt;
    case RebuildOutcome::Kind::Succeeded: return "succeeded";
    case RebuildOutcome::Kind::Failed: return "failed";
    case RebuildOutcome::Kind::TimedOut: return "timed_out";
    case RebuildOutcome::Kind::Unknown: return "unknown";
  }
  return std::nullopt;
}

SilenceCauses silence_causes(const TapLiveness& l) {
  SilenceCauses c;
  if (!l.routed_output) c.bits |= SilenceCauses::kOutputRoutedElsewhere;
  if (l.output_activity == 0) c.bits |= SilenceCauses::kEveryoneMuted;
  if (l.exclusive_inverted) c.bits |= SilenceCauses::kExclusiveFlagInverted;
  if (!l.dispatch_queue) c.bits |= SilenceCauses::kNilDispatchQueue;
  if (l.no_data_for >= kSilentTrigger) c.bits |= SilenceCauses::kIoprocNotFiring;
  return c;
}

TapInputs TapInputs::of(nanoseconds now, const TapLiveness& liveness, const GhostWatchdog& w) {
  return {now, liveness, w.pending_since, w.cooldown_until, w.count, w.gave_up, w.other_output_while_silent};
}

TapAction ghost_tick(const TapInputs& in) {
  const auto& l = in.liveness;
  bool no_data = std::chrono::duration_cast<seconds>(l.no_data_for) >= seconds(30);
  bool suspect = l.output_activity != 0 || no_data;
  bool evidence = in.other_output_while_silent || l.output_activity == 1;
  TapAction none;
  if (in.gave_up) return none;
  if (l.silent_for < kSilentTrigger) {
    if (in.pending_since) {
      TapAction close;
      close.kind = TapAction::Kind::Close;
      close.outcome = RebuildOutcome::Kind::Succeeded;
      return close;
    }
    return none;
  }
  RebuildKind kind;
  if (in.pending_since) {
    bool expired = in.now - *in.pending_since >= kAttemptExpiry;
    if (!suspect) {
      if (!expired) return none;
      TapAction close;
      close.kind = TapAction::Kind::Close;
      close.outcome = RebuildOutcome::Kind::Unknown;
      return close;
    }
    if (!expired) return none;
    kind = RebuildKind::PreviousRebuildTimedOut;
  } else {
    if (in.cooldown_until && in.now < *in.cooldown_until) return none;
    if (!suspect) return none;
    kind = no_data ? RebuildKind::IoprocSilent : RebuildKind::AllZeroBuffers;
  }
  TapAction act;
  act.causes = silence_causes(l);
  if (in.count >= kRebuildBudget) {
    act.kind = TapAction::Kind::GiveUp;
    act.attempt = in.count;
    act.verdict = l.ever_heard ? TapVerdict::GhostTapUnrecovered
                  : evidence   ? TapVerdict::PermissionLikelyDenied
                               : TapVerdict::NoSystemAudioObserved;
    return act;
  }
  act.kind = TapAction::Kind::Rebuild;
  act.attempt = in.count + 1;
  act.rebuild = kind;
  return act;
}

void apply(GhostWatchdog& w, const TapAction& action, nanoseconds now, const TapLiveness& liveness) {
  if (liveness.silent_for < kSilentTrigger) w.other_output_while_silent = false;
  else if (liveness.output_activity == 1) w.other_output_while_silent = true;

  auto close_pending = [&](RebuildOutcome::Kind outcome) {
    if (w.pending_since && !w.attempts.empty()) w.attempts.back().outcome = RebuildOutcome{outcome, 0, 0};
  };
  switch (action.kind) {
    case TapAction::Kind::Rebuild: {
      close_pending(RebuildOutcome::Kind::TimedOut);
      w.count = action.attempt;
      w.pending_since = now;
      w.cooldown_until.reset();
      TapRebuildAttempt a;
      a.at_ms = to_ms(now);
      a.host_ns = liveness.last_host_ns;
      a.silent_ms = to_ms(liveness.silent_for);
      a.attempt = action.attempt;
      a.causes = action.causes;
      a.kind = action.rebuild;
      w.attempts.push_back(a);
      break;
    }
    case TapAction::Kind::Close:
      if (!w.pending_since) break;
      close_pending(action.outcome);
      w.pending_since.reset();
      w.cooldown_until = now + kCooldown;
      break;
    case TapAction::Kind::GiveUp:
      close_pending(RebuildOutcome::Kind::TimedOut);
      w.gave_up = true;
      w.pending_since.reset();
      w.verdict = action.verdict;
      break;
    case TapAction::Kind::None: break;
  }
}

GhostStep make_ghost_step() {
  auto state = std::make_shared<GhostWatchdog>();
  return [state](nanoseconds now, const TapLiveness& liveness, TapRebuildLog& log) {
    auto action = ghost_tick(TapInputs::of(now, liveness, *state));
    if (action.kind == TapAction::Kind::None) return;
    apply(*state, action, now, liveness);
    log.attempts = state->attempts;
    log.verdict = state->verdict;
    switch (action.kind) {
      case TapAction::Kind::Rebuild:
        base::logging::warn(
            kTarget, "meeting system-audio tap silent ({}) — full rebuild {}/{} (other possible causes: {})",
            rebuild_kind_text(action.rebuild), action.attempt, kRebuildBudget, causes_log_string(action.causes));
        break;
      case TapAction::Kind::Close:
        base::logging::info(
            kTarget,
            "meeting system-audio tap rebuild closed ({}) — the tap is delivering again, nothing was torn "
            "down",
            outcome_text(RebuildOutcome{action.outcome, 0, 0}).value_or(""));
        break;
      case TapAction::Kind::GiveUp:
        base::logging::warn(
            kTarget,
            "meeting system-audio track lost after {} rebuilds ({}) — the mic track keeps recording (other "
            "possible causes: {})",
            action.attempt, verdict_text(action.verdict), causes_log_string(action.causes));
        break;
      case TapAction::Kind::None: break;
    }
  };
}

nlohmann::json to_json(const TapRebuildAttempt& a) {
  nlohmann::json causes = nlohmann::json::array();
  for (int bit = 0; bit < 5; ++bit)
    if (a.causes.bits & (1 << bit)) causes.push_back(kCauseNames[bit]);
  nlohmann::json j = {{"at_ms", a.at_ms},       {"attempt", a.attempt},
                      {"causes", causes},       {"host_ns", a.host_ns},
                      {"kind", rebuild_kind_text(a.kind)}, {"silent_ms", a.silent_ms}};
  auto text = outcome_text(a.outcome);
  j["outcome"] = text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  if (a.outcome.kind == RebuildOutcome::Kind::Failed) {
    j["failed_at"] = rebuild_step_text(a.outcome.failed_at);
    j["os_status"] = a.outcome.os_status;
  }
  return j;
}

nlohmann::json to_json(const TapRebuildLog& log) {
  nlohmann::json attempts = nlohmann::json::array();
  for (const auto& a : log.attempts) attempts.push_back(to_json(a));
  return {{"attempts", attempts},
          {"budget", kRebuildBudget},
          {"count", log.attempts.size()},
          {"verdict", log.verdict ? nlohmann::json(verdict_text(*log.verdict)) : nlohmann::json(nullptr)},
          {"version", 1}};
}

std::string to_json_text(const TapRebuildLog& log) { return to_json(log).dump(); }

}  // namespace meetings
