#pragma once
// The push-to-talk key listener: a listen-only keyboard tap on a thread of its own
// ("tv-fn-ptt") whose events drive the push-to-talk machine, with the hold and hint
// timers, the polling stop path that reads the hardware state while a take is live
// ("tv-fn-poll"), and the upkeep that keeps the tap alive when the system switches it
// off: re-enable and verify ("tv-tap-verify"), recreate after three disables within a
// minute, and retry for about ten minutes before reporting the listener blocked.
//
// The application has one engine (the free functions at the bottom); tests build their
// own over a scripted tap and a manual clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hotkeys/hotkeys.h"
#include "hotkeys/ptt_machine.h"
#include "permissions/tap_seam.h"
#include "platform/event_tap.h"

namespace hotkeys::ptt {

// The machine's time source. `sleep_ms` returns early only when the clock is shut down.
class TapClock {
 public:
  virtual ~TapClock() = default;
  virtual std::uint64_t now_ms() = 0;
  virtual void sleep_ms(std::uint64_t ms) = 0;
};
// Milliseconds since the first call, on the steady clock.
std::shared_ptr<TapClock> steady_tap_clock();

using StepHandler = std::function<void(Step)>;

inline constexpr std::uint32_t kReArmGiveUp = 330;
inline constexpr std::uint64_t kVerifyMs = 100;
inline constexpr std::uint64_t kDisableWindowMs = 60'000;

struct EngineEnv {
  std::shared_ptr<platform::EventTap> tap;
  std::shared_ptr<TapClock> clock;  // null: the steady clock
  // Where status changes go. Empty: the process-wide hotkey status.
  std::function<void(const hotkeys::FnTapStatus&)> report;
  // The product word replaced by the running copy's name. Empty: as is.
  std::function<std::string(std::string)> named;
  // The refusal-only smoke run arms nothing. Empty: false.
  std::function<bool()> smoke_armed;
  // Starts a detached thread with that name; false when it could not be started.
  // Empty: a named std::thread.
  std::function<bool(const std::string& name, std::function<void()> body)> spawn;
  // Called at each press of the push-to-talk key, before it is known whether a take
  // follows (the microphone opens then). Must not block. Empty: nothing.
  std::function<void()> on_press;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> create(EngineEnv env);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Arms the tap (first call) or updates the bindings (later calls).
  void start(PttBinding binding, CommandBinding command, StepHandler on_step);
  void set_binding(PttBinding binding);
  void set_command_binding(CommandBinding command);
  void end_hands_free();
  // Machine time of the pending press, when one is pending.
  std::optional<std::uint64_t> press_started_at_ms();
  bool command_mode_active();
  bool still_recording_prompted();
  permissions::tap_seam::TapHealth health();
  std::uint64_t edges_since_re_arm();
  // True when an edge arrived since the tap was last armed; a re-arm in progress is
  // finished first, so its reset of the count is seen.
  bool delivering();
  bool started() const { return started_.load(std::memory_order_acquire); }
  std::uint64_t now_ms() { return clock_->now_ms(); }
  // Ends the tap's loop (tests).
  void shutdown();

  struct State;

 private:
  explicit Engine(EngineEnv env);
  std::shared_ptr<State> state();
  void report(const hotkeys::FnTapStatus& s);
  std::string named(std::string text);
  bool spawn(const std::string& name, std::function<void()> body);
  void run_tap(std::shared_ptr<State> st);
  std::expected<platform::TapHandle, std::string> arm_new_tap(const std::shared_ptr<State>& st);
  void tap_callback(const std::shared_ptr<State>& st, const platform::TapEvent& ev);
  void dispatch(const std::shared_ptr<State>& st, const EdgeResult& result);
  void spawn_hold_timer(std::uint64_t generation);
  void spawn_hint_timer(std::uint64_t presses);
  EdgeResult poll_once(const std::shared_ptr<State>& st);
  void poll_loop();
  void show_hint(const std::shared_ptr<State>& st);
  void on_disabled(const std::shared_ptr<State>& st, platform::TapEvent::Type type);
  void spawn_re_arm_verifier(platform::TapHandle tap);
  void verify(platform::TapHandle tap);
  void keep_re_arming(platform::TapHandle tap);

  EngineEnv env_;
  std::shared_ptr<TapClock> clock_;
  std::mutex global_mu_;
  std::shared_ptr<State> global_;
  std::atomic<bool> started_{false};
  std::mutex context_mu_;
  std::shared_ptr<State> context_;
  std::atomic<platform::TapHandle> tap_port_{0};
  std::atomic<platform::TapHandle> retired_port_{0};
  std::atomic<platform::TapHandle> re_arm_owner_{0};
  std::atomic<bool> edge_seen_{false};
  // Key edges since the tap was last armed, and its re-arm counts; a re-arm updates both
  // under health_mu_.
  std::atomic<std::uint64_t> edges_since_re_arm_{0};
  std::mutex health_mu_;
  permissions::tap_seam::TapHealth health_;
  std::mutex disables_mu_;
  std::vector<std::uint64_t> disables_;
  std::atomic<bool> polling_{false};
  std::atomic<bool> hid_read_logged_{false};
  std::atomic<bool> shut_down_{false};
};

// ---- the application's one engine ----

// Installs the tap the application's engine listens on (start-up, before `start`).
void install_event_tap(std::shared_ptr<platform::EventTap> tap, std::function<void()> on_press = {});
// Whether a listener was installed (none where the desktop's own key bindings drive takes).
bool has_event_tap();
void start(PttBinding binding, CommandBinding command, StepHandler on_step);
// Log the change; nothing while no engine has started.
void set_binding(PttBinding binding);
void set_command_binding(CommandBinding command);
void end_hands_free();
std::optional<std::chrono::steady_clock::time_point> press_started_at();
bool command_mode_active();
bool still_recording_prompted();
permissions::tap_seam::TapHealth tap_health();
bool tap_delivering();

}  // namespace hotkeys::ptt
