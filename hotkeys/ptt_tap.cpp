#include "hotkeys/ptt_tap.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/threads.h"
#include "permissions/naming.h"
#include "platform/key_names.h"

namespace hotkeys::ptt {
namespace {

constexpr std::string_view kTarget = "murmel::hotkeys::ptt";
constexpr std::string_view kNoTap =
    "the key listener could not be created — the X server refused XInput 2 raw key events";
constexpr std::string_view kNoSource = "run loop source failed";
constexpr std::string_view kRefused = "the X server refused the key listener (no XInput 2 raw key events)";

class SteadyTapClock final : public TapClock {
 public:
  std::uint64_t now_ms() override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin_).count());
  }
  void sleep_ms(std::uint64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  std::chrono::steady_clock::time_point origin() const { return origin_; }

 private:
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

std::shared_ptr<SteadyTapClock> shared_steady() {
  static const auto clock = std::make_shared<SteadyTapClock>();
  return clock;
}

std::uint32_t bump(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

void log_step(Step s) {
  switch (s) {
    case Step::Start:
      base::logging::info(kTarget, "PTT → Start");
      break;
    case Step::Stop:
      base::logging::info(kTarget, "PTT → Stop");
      break;
    case Step::StillRecording:
      base::logging::warn(kTarget, "PTT → still recording (prompt on pill)");
      break;
    default:
      base::logging::info(kTarget, "PTT → {}", debug_text(s));
      break;
  }
}

}  // namespace

std::shared_ptr<TapClock> steady_tap_clock() { return shared_steady(); }

struct Engine::State {
  StepHandler on_step;
  std::mutex machine_mu;
  PttMachine machine;
  std::mutex hint_mu;
  HintTracker hint;
  std::mutex binding_mu;
  PttBinding binding;
  std::mutex command_mu;
  CommandBinding command;

  PttBinding read_binding() {
    std::lock_guard lk(binding_mu);
    return binding;
  }
  CommandBinding read_command() {
    std::lock_guard lk(command_mu);
    return command;
  }
};

std::shared_ptr<Engine> Engine::create(EngineEnv env) { return std::shared_ptr<Engine>(new Engine(std::move(env))); }

Engine::Engine(EngineEnv env) : env_(std::move(env)), clock_(env_.clock ? env_.clock : shared_steady()) {}

Engine::~Engine() = default;

std::shared_ptr<Engine::State> Engine::state() {
  std::lock_guard lk(global_mu_);
  return global_;
}

void Engine::report(const hotkeys::FnTapStatus& s) {
  if (env_.report)
    env_.report(s);
  else
    hotkeys::set_fn_tap_status(s);
}

std::string Engine::named(std::string text) { return env_.named ? env_.named(std::move(text)) : text; }

bool Engine::spawn(const std::string& name, std::function<void()> body) {
  if (env_.spawn) return env_.spawn(name, std::move(body));
  try {
    if (name.empty())
      std::thread(std::move(body)).detach();
    else
      base::spawn_named(name, std::move(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    base::logging::error(kTarget, "thread {} not started: {}", name.empty() ? "(timer)" : name, e.what());
    return false;
  }
}

void Engine::start(PttBinding binding, CommandBinding command, StepHandler on_step) {
  if (env_.smoke_armed && env_.smoke_armed()) {
    base::logging::warn(kTarget,
                        "--smoke: refusing to register any global hotkey (no PTT tap, no "
                        "Ctrl+Super+V/Ctrl+Super+M/Ctrl+Super+Z/Shift+Super+V)");
    return;
  }
  if (started_.exchange(true, std::memory_order_acq_rel)) {
    std::lock_guard lk(global_mu_);
    if (global_) {
      {
        std::lock_guard b(global_->binding_mu);
        global_->binding = binding;
      }
      std::lock_guard c(global_->command_mu);
      global_->command = command;
    }
    return;
  }
  auto st = std::make_shared<State>();
  st->on_step = std::move(on_step);
  st->binding = binding;
  st->command = command;
  {
    std::lock_guard lk(global_mu_);
    global_ = st;
  }
  auto self = shared_from_this();
  if (!spawn("tv-fn-ptt", [self, st] { self->run_tap(st); })) {
    base::logging::error(
        kTarget, "failed to spawn the PTT key thread: {}; PTT hotkey disabled (tray / Shift+Super+V still work)",
        "the system refused a new thread");
    started_.store(false, std::memory_order_release);
  }
}

std::expected<platform::TapHandle, std::string> Engine::arm_new_tap(const std::shared_ptr<State>& st) {
  auto created = env_.tap->create([this, st](const platform::TapEvent& ev) { tap_callback(st, ev); });
  if (!created)
    return std::unexpected(std::string(created.error() == platform::TapCreateError::NoTap ? kNoTap : kNoSource));
  tap_port_.store(*created, std::memory_order_release);
  env_.tap->enable(*created, true);
  edge_seen_.store(false, std::memory_order_release);
  report(hotkeys::FnTapStatus::armed_no_delivery());
  return *created;
}

void Engine::run_tap(std::shared_ptr<State> st) {
  {
    std::lock_guard lk(context_mu_);
    context_ = st;
  }
  if (auto armed = arm_new_tap(st); !armed) {
    base::logging::error(kTarget, "PTT: {}", armed.error());
    report(hotkeys::FnTapStatus::blocked(named(std::string(kRefused))));
    started_.store(false, std::memory_order_release);
    std::lock_guard lk(context_mu_);
    context_.reset();
    return;
  }
  base::logging::info(kTarget, "PTT hybrid tap running ({} hold / double-tap hands-free)",
                      platform::keys::hold_label("fn_control"));
  env_.tap->run_loop();
}

void Engine::tap_callback(const std::shared_ptr<State>& st, const platform::TapEvent& ev) {
  using Type = platform::TapEvent::Type;
  if (ev.type == Type::DisabledByTimeout || ev.type == Type::DisabledByUserInput) {
    on_disabled(st, ev.type);
    return;
  }
  edges_since_re_arm_.fetch_add(1, std::memory_order_acq_rel);
  if (!edge_seen_.exchange(true, std::memory_order_acq_rel)) report(hotkeys::FnTapStatus::delivering());
  // An edge that came a long way is timed from when the key moved, so a hold is measured
  // between the key's own press and release, not between two deliveries.
  const std::uint64_t arrived = clock_->now_ms();
  const std::uint64_t now = arrived - std::min(ev.age_ms, arrived);

  if (ev.type == Type::KeyDown) {
    if (!ev.modifier_key) {
      std::lock_guard lk(st->hint_mu);
      st->hint.other_key();
    }
    std::optional<Step> step;
    {
      std::lock_guard lk(st->machine_mu);
      step = st->machine.other_key(ev.modifier_key);
    }
    if (step) base::logging::info(kTarget, "PTT interrupted by keycode {}", ev.keycode);
    EdgeResult r;
    if (step) r.steps.push_back(*step);
    dispatch(st, r);
    return;
  }

  const std::uint64_t flags = ev.flags | env_.tap->hardware_flags();
  const PttBinding binding = st->read_binding();
  const bool down = key_down(binding, flags);
  const bool cmd = command_held(st->read_command(), flags);
  EdgeResult r;
  {
    std::lock_guard lk(st->machine_mu);
    r = st->machine.edge(down, cmd, now);
  }
  // A new press: the hold that starts a take is only known later, the microphone
  // opens now.
  if (r.hold_generation && env_.on_press) env_.on_press();
  dispatch(st, r);

  const PttBinding hint_binding = st->read_binding();
  HintTracker::Outcome hint;
  {
    std::lock_guard lk(st->hint_mu);
    hint = st->hint.flags_changed(hint_binding, flags, now);
  }
  if (hint.show_hint) show_hint(st);
  if (hint.timer_for_press) spawn_hint_timer(*hint.timer_for_press);
}

void Engine::show_hint(const std::shared_ptr<State>& st) {
  base::logging::info(kTarget, "PTT → key without Ctrl — hint: {}", fn_alone_hint());
  if (st->on_step) st->on_step(Step::FnWithoutModifierHint);
}

void Engine::dispatch(const std::shared_ptr<State>& st, const EdgeResult& result) {
  if (result.hold_generation) spawn_hold_timer(*result.hold_generation);
  for (Step s : result.steps) {
    log_step(s);
    if (st->on_step) st->on_step(s);
  }
  bool live;
  {
    std::lock_guard lk(st->machine_mu);
    live = st->machine.live();
  }
  if (live && !polling_.exchange(true, std::memory_order_acq_rel)) {
    auto self = shared_from_this();
    if (!spawn("tv-fn-poll", [self] { self->poll_loop(); })) {
      base::logging::error(kTarget, "PTT: could not start the live-take poll: {}", "the system refused a new thread");
      polling_.store(false, std::memory_order_release);
    }
  }
}

void Engine::spawn_hold_timer(std::uint64_t generation) {
  auto self = shared_from_this();
  const bool ok = spawn("", [self, generation] {
    self->clock_->sleep_ms(kHoldMs);
    auto st = self->state();
    if (!st || self->shut_down_.load()) return;
    self->dispatch(st, self->poll_once(st));
    EdgeResult r;
    {
      std::lock_guard lk(st->machine_mu);
      if (auto step = st->machine.hold_expired(generation, self->clock_->now_ms())) r.steps.push_back(*step);
    }
    self->dispatch(st, r);
  });
  // Without its timer the press can only end as a tap: the machine stays consistent.
  if (!ok) base::logging::warn(kTarget, "PTT: hold timer not started — this press counts as a tap");
}

void Engine::spawn_hint_timer(std::uint64_t presses) {
  auto self = shared_from_this();
  (void)spawn("", [self, presses] {
    self->clock_->sleep_ms(kHintDelayMs);
    auto st = self->state();
    if (!st || self->shut_down_.load()) return;
    const std::uint64_t hw = self->env_.tap->hardware_flags();
    const PttBinding binding = st->read_binding();
    bool show;
    {
      std::lock_guard lk(st->hint_mu);
      show = st->hint.timer_expired(binding, presses, hw, self->clock_->now_ms());
    }
    if (show) self->show_hint(st);
  });
}

EdgeResult Engine::poll_once(const std::shared_ptr<State>& st) {
  const std::uint64_t flags = env_.tap->hardware_flags();
  const PttBinding binding = st->read_binding();
  const bool down = binding == PttBinding::FnControl ? (flags & (kFlagFn | kFlagControl)) == (kFlagFn | kFlagControl)
                                                     : (flags & kFlagFn) != 0;
  const bool cmd = command_held(st->read_command(), flags);
  const std::uint64_t now = clock_->now_ms();
  bool newly = false;
  EdgeResult r;
  {
    std::lock_guard lk(st->machine_mu);
    r = st->machine.poll(down, (flags & kFlagFn) != 0, cmd, now, &newly);
  }
  if (newly && !hid_read_logged_.exchange(true))
    base::logging::info(kTarget, "PTT: the keyboard state read sees the PTT key (second stop mechanism live)");
  return r;
}

void Engine::poll_loop() {
  for (;;) {
    clock_->sleep_ms(kPollMs);
    auto st = state();
    if (!st || shut_down_.load()) {
      polling_.store(false, std::memory_order_release);
      return;
    }
    dispatch(st, poll_once(st));
    auto live = [&] {
      std::lock_guard lk(st->machine_mu);
      return st->machine.live();
    };
    if (live()) continue;
    polling_.store(false, std::memory_order_release);
    if (!live()) return;
    if (polling_.exchange(true, std::memory_order_acq_rel)) return;  // another poll thread took over
  }
}

void Engine::on_disabled(const std::shared_ptr<State>& st, platform::TapEvent::Type type) {
  const bool by_input = type == platform::TapEvent::Type::DisabledByUserInput;
  std::uint32_t re_arms;
  std::uint64_t edges;
  {
    std::lock_guard lk(health_mu_);
    auto& h = health_;
    h.rearms_total = bump(h.rearms_total);
    if (by_input)
      h.rearms_after_input = bump(h.rearms_after_input);
    else
      h.rearms_after_timeout = bump(h.rearms_after_timeout);
    re_arms = h.rearms_total;
    edges = edges_since_re_arm_.exchange(0, std::memory_order_acq_rel);
  }
  EdgeResult prompt;
  {
    std::lock_guard lk(st->machine_mu);
    if (auto step = st->machine.disabled()) prompt.steps.push_back(*step);
  }
  dispatch(st, prompt);

  const std::uint64_t now = clock_->now_ms();
  std::size_t n;
  {
    std::lock_guard lk(disables_mu_);
    std::erase_if(disables_, [&](std::uint64_t t) { return since(now, t) >= kDisableWindowMs; });
    disables_.push_back(now);
    n = disables_.size();
    if (n >= 3) disables_.clear();
  }

  std::string outcome;
  if (n >= 3) {
    const platform::TapHandle old = tap_port_.exchange(0, std::memory_order_acq_rel);
    if (old) env_.tap->invalidate(old);
    if (const platform::TapHandle before = retired_port_.exchange(old, std::memory_order_acq_rel))
      env_.tap->release(before);
    if (auto fresh = arm_new_tap(st)) {
      base::logging::warn(
          kTarget, "PTT: tap recreated on the same run loop ({} disables in {} s) — old port invalidated", 3, 60);
      spawn_re_arm_verifier(*fresh);
      outcome = "→ tap recreated";
    } else {
      base::logging::error(kTarget, "PTT: tap recreate FAILED: {}", fresh.error());
      report(hotkeys::FnTapStatus::blocked(named(std::string(kRefused))));
      outcome = "FAILED";
    }
  } else if (const platform::TapHandle port = tap_port_.load(std::memory_order_acquire); !port) {
    base::logging::error(kTarget, "PTT: tap disabled before the port was recorded — cannot re-arm");
    outcome = "FAILED";
  } else {
    env_.tap->enable(port, true);
    spawn_re_arm_verifier(port);
    outcome = "issued, verifying";
  }
  base::logging::warn(
      kTarget, "PTT: tap disabled by {} ({}) — re-arm #{} {} ({} edges delivered since the last re-arm)",
      by_input ? "kCGEventTapDisabledByUserInput" : "kCGEventTapDisabledByTimeout",
      by_input ? "a user-input flood took the tap out" : "the tap callback exceeded the window server timeout", re_arms,
      outcome, edges);
}

void Engine::spawn_re_arm_verifier(platform::TapHandle tap) {
  auto self = shared_from_this();
  (void)spawn("tv-tap-verify", [self, tap] { self->verify(tap); });
}

void Engine::verify(platform::TapHandle tap) {
  const std::uint64_t t0 = clock_->now_ms();
  bool failed = false;
  while (!env_.tap->is_enabled(tap)) {
    if (since(clock_->now_ms(), t0) >= kVerifyMs || shut_down_.load()) {
      failed = true;
      break;
    }
    clock_->sleep_ms(10);
  }
  if (!failed) {
    const std::uint64_t took = since(clock_->now_ms(), t0);
    base::logging::info(kTarget, "PTT: {} — the tap reads enabled after {} ms",
                        took <= kVerifyMs ? "re-arm verified" : "re-arm FAILED", took);
    return;
  }
  base::logging::error(kTarget, "PTT: {} — the tap still reads disabled {} ms after enabling it", "re-arm FAILED",
                       kVerifyMs);
  report(hotkeys::FnTapStatus::blocked(fmt::format("{} — re-arming", kListenerSwitchedOff)));
  keep_re_arming(tap);
}

void Engine::keep_re_arming(platform::TapHandle tap) {
  if (re_arm_owner_.exchange(tap, std::memory_order_acq_rel) == tap) {
    base::logging::debug(kTarget, "PTT: re-arm retry already running for this tap");
    return;
  }
  std::uint32_t attempt = 0;
  for (;;) {
    clock_->sleep_ms(attempt < 10 ? 250 : attempt < 30 ? 1000 : 2000);
    attempt = bump(attempt);
    if (shut_down_.load() || tap_port_.load(std::memory_order_acquire) != tap ||
        re_arm_owner_.load(std::memory_order_acquire) != tap) {
      base::logging::info(kTarget, "PTT: re-arm retry stopped — the tap was replaced");
      break;
    }
    env_.tap->enable(tap, true);
    if (env_.tap->is_enabled(tap)) {
      edge_seen_.store(false, std::memory_order_release);
      report(hotkeys::FnTapStatus::armed_no_delivery());
      base::logging::info(kTarget, "PTT: re-arm retry #{} took — key listener back on", attempt);
      break;
    }
    if (attempt >= kReArmGiveUp) {
      base::logging::error(kTarget, "PTT: re-arm gave up after {} tries — the dictate chord stays the live key",
                           attempt);
      report(hotkeys::FnTapStatus::blocked(fmt::format("{} after {} re-arm tries", "the desktop kept the key listener off", attempt)));
      break;
    }
    if (attempt % 30 == 0)
      base::logging::warn(kTarget,
                          "PTT: tap still off after {} re-arm retries (another program grabbing the keyboard, or a "
                          "listener the X server refused?)",
                          attempt);
  }
  platform::TapHandle mine = tap;
  re_arm_owner_.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
}

void Engine::set_binding(PttBinding binding) {
  std::lock_guard lk(global_mu_);
  if (!global_) return;
  {
    std::lock_guard b(global_->binding_mu);
    global_->binding = binding;
  }
  base::logging::info(kTarget, "PTT binding → {}", debug_text(binding));
}

void Engine::set_command_binding(CommandBinding command) {
  std::lock_guard lk(global_mu_);
  if (!global_) return;
  {
    std::lock_guard c(global_->command_mu);
    global_->command = command;
  }
  base::logging::info(kTarget, "command-mode binding → {}", debug_text(command));
}

void Engine::end_hands_free() {
  std::lock_guard lk(global_mu_);
  if (!global_) return;
  std::lock_guard m(global_->machine_mu);
  global_->machine.end_hands_free();
}

std::optional<std::uint64_t> Engine::press_started_at_ms() {
  std::lock_guard lk(global_mu_);
  if (!global_) return std::nullopt;
  std::lock_guard m(global_->machine_mu);
  return global_->machine.press_at;
}

bool Engine::command_mode_active() {
  std::lock_guard lk(global_mu_);
  if (!global_) return false;
  std::lock_guard m(global_->machine_mu);
  return global_->machine.command;
}

bool Engine::still_recording_prompted() {
  std::lock_guard lk(global_mu_);
  if (!global_) return false;
  std::lock_guard m(global_->machine_mu);
  const auto& mc = global_->machine;
  return mc.prompted && (mc.started || mc.hands_free);
}

permissions::tap_seam::TapHealth Engine::health() {
  std::lock_guard lk(health_mu_);
  return health_;
}

std::uint64_t Engine::edges_since_re_arm() { return edges_since_re_arm_.load(std::memory_order_acquire); }

bool Engine::delivering() {
  { std::lock_guard lk(health_mu_); }
  return edges_since_re_arm() != 0;
}

void Engine::shutdown() {
  shut_down_.store(true);
  env_.tap->stop();
}

// ---- the application's engine ----
namespace {

std::mutex g_engine_mu;
std::shared_ptr<Engine> g_engine;

std::shared_ptr<Engine> engine() {
  std::lock_guard lk(g_engine_mu);
  return g_engine;
}

}  // namespace

void install_event_tap(std::shared_ptr<platform::EventTap> tap, std::function<void()> on_press) {
  EngineEnv env;
  env.tap = std::move(tap);
  env.on_press = std::move(on_press);
  env.named = [](std::string text) { return permissions::named(text); };
  auto e = Engine::create(std::move(env));
  std::lock_guard lk(g_engine_mu);
  g_engine = std::move(e);
}

bool has_event_tap() { return engine() != nullptr; }

void start(PttBinding binding, CommandBinding command, StepHandler on_step) {
  if (auto e = engine()) e->start(binding, command, std::move(on_step));
}
void set_binding(PttBinding binding) {
  if (auto e = engine()) e->set_binding(binding);
}
void set_command_binding(CommandBinding command) {
  if (auto e = engine()) e->set_command_binding(command);
}
void end_hands_free() {
  if (auto e = engine()) e->end_hands_free();
}
std::optional<std::chrono::steady_clock::time_point> press_started_at() {
  auto e = engine();
  if (!e) return std::nullopt;
  auto at = e->press_started_at_ms();
  if (!at) return std::nullopt;
  return shared_steady()->origin() + std::chrono::milliseconds(*at);
}
bool command_mode_active() {
  auto e = engine();
  return e && e->command_mode_active();
}
bool still_recording_prompted() {
  auto e = engine();
  return e && e->still_recording_prompted();
}
permissions::tap_seam::TapHealth tap_health() {
  auto e = engine();
  return e ? e->health() : permissions::tap_seam::TapHealth{};
}
bool tap_delivering() {
  auto e = engine();
  return e && e->delivering();
}

}  // namespace hotkeys::ptt
