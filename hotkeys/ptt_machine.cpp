#include "hotkeys/ptt_machine.h"

#include <fmt/format.h>

#include "platform/key_names.h"

namespace hotkeys::ptt {
namespace {

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

PttBinding ptt_binding_from_word(std::string_view w) {
  if (w == "fn" || w == "globe") return PttBinding::Fn;
  if (w == "both" || w == "fn_or_fn_control") return PttBinding::FnOrFnControl;
  return PttBinding::FnControl;
}

CommandBinding command_binding_from_word(std::string_view w) {
  if (w == "option" || w == "alt") return CommandBinding::Option;
  if (w == "off" || w == "none") return CommandBinding::Off;
  return CommandBinding::Command;
}

std::string label(PttBinding b) {
  switch (b) {
    case PttBinding::Fn: return fmt::format("{} hold", platform::keys::hold_label("fn"));
    case PttBinding::FnControl: return platform::keys::hold_label("fn_control");
    case PttBinding::FnOrFnControl: return platform::keys::hold_label("both");
  }
  return "";
}

std::string fn_alone_hint() {
  return fmt::format("Hold {} — {} alone does nothing", platform::keys::hold_label("fn_control"),
                     platform::keys::ptt_key_label());
}

std::string_view label(CommandBinding b) {
  switch (b) {
    case CommandBinding::Command: return "+Super";
    case CommandBinding::Option: return "+Alt";
    case CommandBinding::Off: return "off";
  }
  return "";
}

std::string_view debug_text(PttBinding b) {
  switch (b) {
    case PttBinding::Fn: return "Fn";
    case PttBinding::FnControl: return "FnControl";
    case PttBinding::FnOrFnControl: return "FnOrFnControl";
  }
  return "";
}

std::string_view debug_text(CommandBinding b) {
  switch (b) {
    case CommandBinding::Command: return "Command";
    case CommandBinding::Option: return "Option";
    case CommandBinding::Off: return "Off";
  }
  return "";
}

std::string_view debug_text(Step s) {
  switch (s) {
    case Step::Start: return "Start";
    case Step::Stop: return "Stop";
    case Step::Interrupted: return "Interrupted";
    case Step::HandsFreeOn: return "HandsFreeOn";
    case Step::HandsFreeOff: return "HandsFreeOff";
    case Step::StillRecording: return "StillRecording";
    case Step::FnWithoutModifierHint: return "FnWithoutModifierHint";
  }
  return "";
}

bool key_down(PttBinding binding, std::uint64_t flags) {
  const bool fn = flags & kFlagFn;
  if (binding == PttBinding::FnControl) return fn && (flags & kFlagControl);
  return fn;
}

bool command_held(CommandBinding binding, std::uint64_t flags) {
  switch (binding) {
    case CommandBinding::Command: return flags & kFlagCommand;
    case CommandBinding::Option: return flags & kFlagOption;
    case CommandBinding::Off: return false;
  }
  return false;
}

EdgeResult PttMachine::edge(bool down, bool command_mod, std::uint64_t now) {
  EdgeResult out;
  if (down == held) return out;
  if (any_edge && since(now, last_edge_at) < kDebounceMs) return out;
  last_edge_at = now;
  any_edge = true;

  if (down) {
    held = true;
    interrupted = false;
    command = command_mod;
    if (hands_free) {
      hands_free = false;
      started = false;
      swallow_release = true;
      press_at.reset();
      first_tap_at.reset();
      take_started_at.reset();
      ++generation;
      prompted = false;
      out.steps = {Step::HandsFreeOff, Step::Stop};
    } else if (!swallow_release) {
      ++generation;
      press_at = now;
      started = false;
      out.hold_generation = generation;
    }
    return out;
  }

  held = false;
  ++generation;
  if (swallow_release) {
    swallow_release = false;
    press_at.reset();
    return out;
  }
  const auto pending = std::exchange(press_at, std::nullopt);
  if (!pending) return out;
  if (started) {
    started = false;
    take_started_at.reset();
    prompted = false;
    out.steps = {Step::Stop};
  } else if (!hands_free && since(now, *pending) <= kTapMaxMs) {
    if (first_tap_at && since(now, *first_tap_at) < kDoubleTapWindowMs) {
      first_tap_at.reset();
      hands_free = true;
      take_started_at = now;
      prompted = false;
      out.steps = {Step::HandsFreeOn, Step::Start};
    } else {
      first_tap_at = now;
    }
  }
  return out;
}

std::optional<Step> PttMachine::hold_expired(std::uint64_t generation_at_press, std::uint64_t now) {
  if (generation != generation_at_press || !held || hands_free || swallow_release) return std::nullopt;
  started = true;
  first_tap_at.reset();
  take_started_at = now;
  prompted = false;
  return Step::Start;
}

std::optional<Step> PttMachine::other_key(bool modifier_key) {
  if (!held || modifier_key || hands_free || interrupted) return std::nullopt;
  interrupted = true;
  swallow_release = true;
  started = false;
  press_at.reset();
  ++generation;
  take_started_at.reset();
  prompted = false;
  return Step::Interrupted;
}

EdgeResult PttMachine::poll(bool down, bool fn_seen, bool command_mod, std::uint64_t now, bool* newly_trusted) {
  const bool was = hid_sees_fn;
  if (fn_seen) hid_sees_fn = true;
  EdgeResult out;
  if (hid_sees_fn) out = edge(down, command_mod, now);
  if (newly_trusted) *newly_trusted = !was && hid_sees_fn;
  if (!prompted && started && held && take_started_at && since(now, *take_started_at) >= kStillRecordingMs) {
    prompted = true;
    out.steps.push_back(Step::StillRecording);
  }
  return out;
}

std::optional<Step> PttMachine::disabled() {
  if (!(started || hands_free) || prompted) return std::nullopt;
  prompted = true;
  return Step::StillRecording;
}

void PttMachine::end_hands_free() {
  hands_free = false;
  started = false;
  command = false;
  ++generation;
  press_at.reset();
  first_tap_at.reset();
  take_started_at.reset();
  prompted = false;
  if (held) swallow_release = true;
}

HintTracker::Outcome HintTracker::flags_changed(PttBinding binding, std::uint64_t flags, std::uint64_t now) {
  Outcome out;
  const bool fn = flags & kFlagFn;
  const bool ctrl = flags & kFlagControl;
  const bool other = flags & (kFlagOption | kFlagCommand);
  if (fn_pressed_at && fn) {
    ctrl_seen = ctrl_seen || ctrl;
    other_seen = other_seen || other;
  } else if (fn_pressed_at && !fn) {
    fn_pressed_at.reset();
    if (!other_seen && !ctrl_seen && !ctrl && binding == PttBinding::FnControl && hint_due(now)) {
      last_hint_at = now;
      out.show_hint = true;
    }
  } else if (!fn_pressed_at && fn) {
    fn_pressed_at = now;
    ctrl_seen = ctrl;
    other_seen = other;
    ++presses;
    if (!ctrl && !other && binding == PttBinding::FnControl) out.timer_for_press = presses;
  }
  return out;
}

void HintTracker::other_key() {
  if (fn_pressed_at) other_seen = true;
}

bool HintTracker::timer_expired(PttBinding binding, std::uint64_t presses_at_arm, std::uint64_t hw_flags,
                                std::uint64_t now) {
  if (!fn_pressed_at || presses != presses_at_arm || other_seen) return false;
  const bool seen_before = ctrl_seen;
  const bool ctrl_now = hw_flags & kFlagControl;
  ctrl_seen = ctrl_seen || ctrl_now;
  if (binding != PttBinding::FnControl || since(now, *fn_pressed_at) < kHintDelayMs || ctrl_now || seen_before ||
      !hint_due(now))
    return false;
  last_hint_at = now;
  return true;
}

}  // namespace hotkeys::ptt
