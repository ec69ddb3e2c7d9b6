#pragma once
// A listen-only keyboard tap: key-down and modifier-change events of the whole desktop,
// delivered on the thread that runs the tap's loop. The system may switch a tap off;
// it then delivers a "disabled" event and the owner re-enables or recreates it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Modifier bits of a tap event's flags.
inline constexpr std::uint64_t kTapFlagShift = 0x20000;
inline constexpr std::uint64_t kTapFlagControl = 0x40000;
inline constexpr std::uint64_t kTapFlagOption = 0x80000;
inline constexpr std::uint64_t kTapFlagCommand = 0x100000;
inline constexpr std::uint64_t kTapFlagFn = 0x800000;  // the push-to-talk key

struct TapEvent {
  enum class Type { KeyDown, FlagsChanged, DisabledByTimeout, DisabledByUserInput };
  Type type = Type::FlagsChanged;
  // The modifier bits held with the event (the push-to-talk key is the fn bit).
  std::uint64_t flags = 0;
  int keycode = 0;
  // The key is a modifier (or the push-to-talk key) rather than a key that types.
  bool modifier_key = false;
  // How long before delivery the key moved, for edges that reach the tap late (a key
  // the desktop's own binding passed on through another process).
  std::uint64_t age_ms = 0;
};

enum class TapCreateError { NoTap, NoSource };

using TapHandle = std::uint64_t;  // 0: none
using TapCallback = std::function<void(const TapEvent&)>;

class EventTap {
 public:
  virtual ~EventTap() = default;
  // Creates an enabled tap whose events reach `callback` on the loop's thread.
  virtual std::expected<TapHandle, TapCreateError> create(TapCallback callback) = 0;
  virtual void enable(TapHandle tap, bool on) = 0;
  virtual bool is_enabled(TapHandle tap) = 0;
  // Stops the tap's delivery for good; the handle stays valid until released.
  virtual void invalidate(TapHandle tap) = 0;
  virtual void release(TapHandle tap) = 0;
  // Serves the taps on the calling thread until `stop`.
  virtual void run_loop() = 0;
  virtual void stop() = 0;
  // The modifier bits the keyboard holds right now, read from the hardware state.
  virtual std::uint64_t hardware_flags() = 0;
};

// The X11 tap: XInput2 raw key events on the root window of $DISPLAY. The push-to-talk
// key is the keysym named by `MURMEL_FN_KEYSYM` (default Control_R); modifier bits
// come from the keys held, through the keyboard's modifier map.
std::shared_ptr<EventTap> make_x11_event_tap();

}  // namespace platform
