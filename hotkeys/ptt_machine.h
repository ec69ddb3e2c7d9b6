#pragma once
// The push-to-talk key's state machine: press and release edges in, take actions out,
// with fixed timings on an integer millisecond clock. A held key starts a take after
// 280 ms and stops it on release; two quick taps latch hands-free mode; another key
// pressed while the push-to-talk key is down cancels the take. The machine itself
// never sleeps: the caller arms the hold timer it asks for and feeds its expiry back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_tap.h"

namespace hotkeys::ptt {

// Modifier bits of a key event's flags.
inline constexpr std::uint64_t kFlagShift = platform::kTapFlagShift;
inline constexpr std::uint64_t kFlagControl = platform::kTapFlagControl;
inline constexpr std::uint64_t kFlagOption = platform::kTapFlagOption;
inline constexpr std::uint64_t kFlagCommand = platform::kTapFlagCommand;
inline constexpr std::uint64_t kFlagFn = platform::kTapFlagFn;

inline constexpr std::uint64_t kDebounceMs = 25;
inline constexpr std::uint64_t kHoldMs = 280;
inline constexpr std::uint64_t kTapMaxMs = 320;
inline constexpr std::uint64_t kDoubleTapWindowMs = 451;
inline constexpr std::uint64_t kHintDelayMs = 401;
inline constexpr std::uint64_t kHintIntervalMs = 30'000;
inline constexpr std::uint64_t kStillRecordingMs = 90'000;
inline constexpr std::uint64_t kPollMs = 30;

enum class PttBinding { Fn, FnControl, FnOrFnControl };
enum class CommandBinding { Command, Option, Off };

// "fn" / "globe" → Fn; "both" / "fn_or_fn_control" → FnOrFnControl; anything else FnControl.
PttBinding ptt_binding_from_word(std::string_view word);
// "option" / "alt" → Option; "off" / "none" → Off; anything else Command.
CommandBinding command_binding_from_word(std::string_view word);
// "Right Ctrl hold", "Right Ctrl", ...: the push-to-talk key as the binding holds it.
std::string label(PttBinding b);
std::string_view label(CommandBinding b);  // "+Super", "+Alt", "off"
std::string_view debug_text(PttBinding b);
std::string_view debug_text(CommandBinding b);

// Whether the push-to-talk key counts as down for these flags.
bool key_down(PttBinding binding, std::uint64_t flags);
// Whether the command-mode modifier is held in these flags.
bool command_held(CommandBinding binding, std::uint64_t flags);

enum class Step : std::uint8_t {
  Start = 0,
  Stop = 1,
  Interrupted = 2,
  HandsFreeOn = 3,
  HandsFreeOff = 4,
  StillRecording = 5,
  FnWithoutModifierHint = 6,
};
std::string_view debug_text(Step s);

// The hint shown when the push-to-talk key is held without the Ctrl its binding needs:
// "Hold Ctrl+F13 — F13 alone does nothing".
std::string fn_alone_hint();

// How a listener status begins when the desktop switched the tap off and it is re-armed.
inline constexpr std::string_view kListenerSwitchedOff = "the desktop switched the key listener off";

// What one edge asks of the caller: arm a hold timer for this generation, and the
// steps to carry out in order.
struct EdgeResult {
  std::optional<std::uint64_t> hold_generation;
  std::vector<Step> steps;
  bool operator==(const EdgeResult&) const = default;
};

struct PttMachine {
  std::optional<std::uint64_t> press_at;
  std::optional<std::uint64_t> first_tap_at;
  std::optional<std::uint64_t> take_started_at;
  std::uint64_t last_edge_at = 0;
  bool any_edge = false;
  std::uint64_t generation = 0;
  bool held = false;
  bool interrupted = false;
  bool hands_free = false;
  bool started = false;
  bool command = false;
  bool swallow_release = false;
  bool prompted = false;
  bool hid_sees_fn = false;

  // One press (`down`) or release through the machine.
  EdgeResult edge(bool down, bool command_mod, std::uint64_t now);
  // The hold timer of `generation` ran out: Start when that press is still held.
  std::optional<Step> hold_expired(std::uint64_t generation_at_press, std::uint64_t now);
  // A non-modifier key went down: Interrupted when it cancels the press or take.
  std::optional<Step> other_key(bool modifier_key);
  // The hardware modifier read of the polling stop path: feeds the machine only once
  // the read has shown the key down, and adds the 90-second still-recording prompt.
  // `fn_seen` is whether the read shows the fn bit; sets `newly_trusted` when this
  // call made the read trustworthy.
  EdgeResult poll(bool down, bool fn_seen, bool command_mod, std::uint64_t now, bool* newly_trusted = nullptr);
  // The tap was switched off: a live take gets one still-recording prompt.
  std::optional<Step> disabled();
  // Back to idle after a take was stopped elsewhere; a key that is down now has its
  // release swallowed.
  void end_hands_free();
  // A take is live for the machine, or the key is held while the hardware read works.
  bool live() const { return started || hands_free || (held && hid_sees_fn); }
};

// The fn-alone hint under the fn⌃ binding: fn pressed and released (or held 401 ms)
// with no Control and no other modifier shows the hint, at most once per 30 s.
struct HintTracker {
  std::optional<std::uint64_t> fn_pressed_at;
  std::optional<std::uint64_t> last_hint_at;
  std::uint64_t presses = 0;
  bool ctrl_seen = false;
  bool other_seen = false;

  struct Outcome {
    bool show_hint = false;
    std::optional<std::uint64_t> timer_for_press;  // arm the 401 ms timer for this press count
  };
  // After each flags-changed event.
  Outcome flags_changed(PttBinding binding, std::uint64_t flags, std::uint64_t now);
  // A non-modifier key went down.
  void other_key();
  // The 401 ms timer of press number `presses_at_arm`, with the hardware flags now.
  bool timer_expired(PttBinding binding, std::uint64_t presses_at_arm, std::uint64_t hw_flags, std::uint64_t now);

 private:
  bool hint_due(std::uint64_t now) const { return !last_hint_at || now - *last_hint_at >= kHintIntervalMs; }
};

}  // namespace hotkeys::ptt
