#include "app/release_smoke.h"

#include <system_error>

#include "base/logging.h"
#include "base/smoke.h"
#include "base/threads.h"
#include "permissions/perm_probe.h"

namespace smoke {

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(100);
constexpr auto kHotkeyWait = std::chrono::seconds(5);

std::string_view fn_tap_word(hotkeys::FnTapStatus::State s) {
  using S = hotkeys::FnTapStatus::State;
  switch (s) {
    case S::NotAttempted: return "not_attempted";
    case S::Delivering: return "delivering";
    case S::ArmedNoDelivery: return "armed_no_delivery";
    case S::Blocked: return "blocked";
    case S::SecureInput: return "secure_input";
  }
  return "not_attempted";
}

void log_probe(std::string_view service, const perm_probe::ServiceProbe& probe, bool in_ledger) {
  logging::info(kLogTarget, "release-smoke step=probe service={} state={} ledger={}", service,
                perm_probe::debug_word(probe.state), in_ledger ? "granted" : "none");
}

}  // namespace

void LiveInsertHost::bring_target_forward() {
  // No launcher on this desktop knows the target's identifier, so nothing is started;
  // the frontmost check that follows decides.
}

std::optional<std::string> LiveInsertHost::frontmost_bundle_id() {
  return focus::frontmost_bundle_id(desktop_->sources());
}

paste::InsertPath LiveInsertHost::insert_path() { return paste::planned_path(paste::probe_grants(*desktop_)); }

bool LiveInsertHost::insert(std::string_view text) {
  const bool copy_card = insert_path() == paste::InsertPath::CopyCard;
  const auto outcome =
      paste::insert_take(*desktop_, text, true, paste::InsertTarget::app(std::string(kTargetBundle)));
  return copy_card ? outcome.copied : outcome.pasted;
}

std::string run_insert_step(InsertHost& host) {
  host.bring_target_forward();
  const auto path = host.insert_path();
  const auto frontmost = host.frontmost_bundle_id();
  bool ok = false;
  if (frontmost != kTargetBundle) {
    logging::warn(kLogTarget, "release-smoke: refusing to insert — frontmost is {}, not {}",
                  frontmost.value_or("nothing"), kTargetBundle);
  } else if (INSERT_SPENT.exchange(true)) {
    logging::warn(kLogTarget, "release-smoke: the one insertion was already spent");
  } else {
    INSERT_PERMIT.store(true);
    ok = host.insert(kInsertText);
    INSERT_PERMIT.store(false);
  }
  return fmt::format("release-smoke step=insert path={} ok={}", paste::name(path), ok);
}

void run_release_smoke(const ReleaseSmoke& run) {
  // The dictate chord is tried on the main thread as the keys are armed; give it a
  // moment, then report whatever it came to.
  for (auto waited = std::chrono::milliseconds(0); waited < kHotkeyWait; waited += kPollEvery) {
    if (run.hotkey_status().carbon.state != hotkeys::CarbonStatus::State::NotAttempted) break;
    run.pause(kPollEvery);
  }

  const auto report = run.privacy ? perm_probe::probe_all(*run.privacy) : perm_probe::ProbeReport{};
  const auto ledger = run.ledger();
  log_probe("accessibility", report.accessibility, ledger.accessibility.has_value());
  log_probe("listenevent", report.listen_event, ledger.input_monitoring.has_value());
  log_probe("postevent", report.post_event, false);
  log_probe("microphone", report.microphone, false);

  const auto keys = run.hotkey_status();
  logging::info(kLogTarget, "release-smoke step=hotkeys shortcut={} fn_tap={}",
                keys.carbon.state == hotkeys::CarbonStatus::State::Registered ? "registered" : "failed",
                fn_tap_word(keys.fn_tap.state));

  logging::info(kLogTarget, "{}", run_insert_step(*run.host));
  logging::info(kLogTarget, "release-smoke step=quit ok=true");
  if (run.quit) run.quit();
}

void spawn_release_smoke(ReleaseSmoke run) {
  try {
    murmel::spawn_named("release-smoke", [run = std::move(run)] { run_release_smoke(run); }).detach();
  } catch (const std::system_error& e) {
    logging::warn(kLogTarget, "release smoke not started: {}", e.what());
  }
}

}  // namespace smoke
