#include "permissions/watcher.h"

#include <array>
#include <atomic>
#include <system_error>

#include "base/logging.h"
#include "base/smoke.h"
#include "base/threads.h"
#include "permissions/tap_seam.h"

namespace permissions {
namespace {

constexpr std::string_view kTarget = "murmel::permissions";

std::mutex watch_mu;
std::shared_ptr<PermissionWatch>& watch_slot() {
  static std::shared_ptr<PermissionWatch> slot;
  return slot;
}
std::unique_ptr<Watcher>& running_watcher() {
  static std::unique_ptr<Watcher> running;
  return running;
}

GrantState mic_state(std::string_view status) {
  if (status == "authorized" || status == "silent") return GrantState::Authorized;
  if (status == "not_determined") return GrantState::Unknown;
  return GrantState::Denied;
}

bool needs_repair(const perm_probe::ServiceProbe& row) {
  return row.state == perm_probe::ProbeState::Denied || row.state == perm_probe::ProbeState::StaleIdentity;
}

}  // namespace

GrantSnapshot snapshot_of(const PermissionReport& r) {
  GrantSnapshot s;
  s.microphone = mic_state(r.microphone_status);
  s.accessibility = r.accessibility ? GrantState::Authorized : GrantState::Denied;
  s.input_monitoring = r.input_monitoring;
  s.audio_capture = r.audio_capture;
  if (needs_repair(r.probe.accessibility)) s.repair_rows |= 1;
  if (needs_repair(r.probe.listen_event)) s.repair_rows |= 2;
  if (needs_repair(r.probe.post_event)) s.repair_rows |= 4;
  if (needs_repair(r.probe.microphone)) s.repair_rows |= 8;
  return s;
}

nlohmann::ordered_json to_json(const GrantSnapshot& s) {
  nlohmann::ordered_json j;
  j["microphone"] = perm_probe::json_word(s.microphone);
  j["accessibility"] = perm_probe::json_word(s.accessibility);
  j["inputMonitoring"] = perm_probe::json_word(s.input_monitoring);
  j["audioCapture"] = perm_probe::json_word(s.audio_capture);
  j["repairRows"] = s.repair_rows;
  return j;
}

bool something_wrong(const GrantSnapshot& s) {
  return s.microphone == GrantState::Denied || s.accessibility == GrantState::Denied ||
         s.input_monitoring == GrantState::Denied || s.audio_capture == GrantState::Denied || s.repair_rows != 0;
}

std::string_view name(WatchReason r) {
  constexpr std::array<std::string_view, 6> names{"Launch", "Focus", "Wake", "Refusal", "Repair", "Activate"};
  return names[static_cast<std::size_t>(r)];
}

void PermissionWatch::poke(WatchReason reason) {
  {
    std::lock_guard lk(mu_);
    ++ticket_;
  }
  base::logging::debug(kTarget, "permission watch poked: {}", name(reason));
  cv_.notify_all();
}

std::uint64_t PermissionWatch::ticket() {
  std::lock_guard lk(mu_);
  return ticket_;
}

Watcher::Watcher(std::shared_ptr<PermissionWatch> watch, WatchDeps deps)
    : watch_(std::move(watch)), deps_(std::move(deps)) {
  thread_ = base::spawn_named("permission-watch", [this] { loop(); });
}

Watcher::~Watcher() {
  {
    std::lock_guard lk(watch_->mu_);
    watch_->stop_ = true;
  }
  watch_->cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watcher::loop() {
  std::optional<GrantSnapshot> previous;
  for (;;) {
    {
      std::lock_guard lk(watch_->mu_);
      if (watch_->stop_) return;
    }
    const GrantSnapshot now = snapshot_of(deps_.build_report());
    if (previous && *previous != now) {
      if (!base::smoke::ARMED.load(std::memory_order_acquire) && deps_.queue_main)
        (void)deps_.queue_main([] { tap_seam::attempt_tap(); });  // a task that cannot be queued is dropped
      if (deps_.emitter && !deps_.emitter->emit("permission_changed", to_json(now)))
        base::logging::warn(kTarget, "permission_changed emit: {}", "the pages could not be reached");
    }
    previous = now;
    passes_.fetch_add(1);

    std::unique_lock lk(watch_->mu_);
    const std::uint64_t seen = watch_->ticket_;
    auto woken = [&] { return watch_->stop_ || watch_->ticket_ != seen; };
    if (something_wrong(now))
      watch_->cv_.wait_for(lk, deps_.recheck, woken);
    else
      watch_->cv_.wait(lk, woken);
    if (watch_->stop_) return;
  }
}

void start_watch(WatchDeps deps) {
  std::shared_ptr<PermissionWatch> watch;
  {
    std::lock_guard lk(watch_mu);
    if (watch_slot()) return;
    watch = std::make_shared<PermissionWatch>();
    try {
      running_watcher() = std::make_unique<Watcher>(watch, std::move(deps));
    } catch (const std::system_error&) {
      base::logging::panic("spawn permission watch");
    }
    watch_slot() = watch;
  }
  watch->poke(WatchReason::Launch);
}

void stop_watch() {
  std::unique_ptr<Watcher> running;
  {
    std::lock_guard lk(watch_mu);
    running = std::move(running_watcher());
  }
  running.reset();  // joins outside the lock: a pass in progress may poke through it
}

void poke_watch(WatchReason reason) {
  std::shared_ptr<PermissionWatch> watch;
  {
    std::lock_guard lk(watch_mu);
    watch = watch_slot();
  }
  if (watch) watch->poke(reason);
}

}  // namespace permissions
