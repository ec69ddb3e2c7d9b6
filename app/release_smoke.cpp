#include "app/release_smoke.h"

#include <system_error>

#include "base/logging.h"
#include "base/smoke.h"
#include "base/threads.h"
#include "permissions/perm_probe.h"

namespace app::smoke {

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

void log_probe(std::string_view service, const permissions::perm_probe::ServiceProbe& probe, bool in_ledger) {
  base::logging::info(kLogTarget, "release-smoke step=probe service={} state={} ledger={}", service,
                      permissions::perm_probe::debug_word(probe.state), in_ledger ? "granted" : "none");
}

}  // namespace

void LiveInsertHost::bring_target_forward() {
  // No launcher on this desktop knows the target's identifier, so nothing is started;
  // the frontmost check that follows decides.
}

std::optional<std::string> LiveInsertHost::frontmost_bundle_id() {
  return delivery::focus::frontmost_bundle_id(desktop_->sources());
}

delivery::paste::InsertPath LiveInsertHost::insert_path() {
  return delivery::paste::planned_path(delivery::paste::probe_grants(*desktop_));
}

bool LiveInsertHost::insert(std::string_view text) {
  const bool copy_card = insert_path() == delivery::paste::InsertPath::CopyCard;
  const auto outcome = delivery::paste::insert_take(*desktop_, text, true,
                                                    delivery::paste::InsertTarget::app(std::string(kTargetBundle)));
  return copy_card ? outcome.copied : outcome.pasted;
}

std::string run_insert_step(InsertHost& host) {
  host.bring_target_forward();
  const auto path = host.insert_path();
  const auto frontmost = host.frontmost_bundle_id();
  bool ok = false;
  if (frontmost != kTargetBundle) {
    base::logging::warn(kLogTarget, "release-smoke: refusing to insert — frontmost is {}, not {}",
                        frontmost.value_or("nothing"), kTargetBundle);
  } else if (base::smoke::INSERT_SPENT.exchange(true)) {
    base::logging::warn(kLogTarget, "release-smoke: the one insertion was already spent");
  } else {
    base::smoke::INSERT_PERMIT.store(true);
    ok = host.insert(kInsertText);
    base::smoke::INSERT_PERMIT.store(false);
  }
  return fmt::format("release-smoke step=insert path={} ok={}", delivery::paste::name(path), ok);
}

void run_release_smoke(const ReleaseSmoke& run) {
  // The dictate chord is tried on the main thread as the keys are armed; give it a
  // moment, then report whatever it came to.
  for (auto waited = std::chrono::milliseconds(0); waited < kHotkeyWait; waited += kPollEvery) {
    if (run.hotkey_status().carbon.state != hotkeys::CarbonStatus::State::NotAttempted) break;
    run.pause(kPollEvery);
  }

  const auto report =
      run.privacy ? permissions::perm_probe::probe_all(*run.privacy) : permissions::perm_probe::ProbeReport{};
  const auto ledger = run.ledger();
  log_probe("accessibility", report.accessibility, ledger.accessibility.has_value());
  log_probe("listenevent", report.listen_event, ledger.input_monitoring.has_value());
  log_probe("postevent", report.post_event, false);
  log_probe("microphone", report.microphone, false);

  const auto keys = run.hotkey_status();
  base::logging::info(kLogTarget, "release-smoke step=hotkeys shortcut={} fn_tap={}",
                      keys.carbon.state == hotkeys::CarbonStatus::State::Registered ? "registered" : "failed",
                      fn_tap_word(keys.fn_tap.state));

  base::logging::info(kLogTarget, "{}", run_insert_step(*run.host));
  base::logging::info(kLogTarget, "release-smoke step=quit ok=true");
  if (run.quit) run.quit();
}

void spawn_release_smoke(ReleaseSmoke run) {
  try {
    base::spawn_named("release-smoke", [run = std::move(run)] { run_release_smoke(run); }).detach();
  } catch (const std::system_error& e) {
    base::logging::warn(kLogTarget, "release smoke not started: {}", e.what());
  }
}

}  // namespace app::smoke
