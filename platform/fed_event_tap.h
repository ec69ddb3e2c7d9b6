#pragma once
// A key listener that also takes push-to-talk edges handed to the program from outside:
// on a desktop whose compositor sees the key and runs a command for it (a sway binding,
// a GNOME custom shortcut), the command passes press and release to the running
// program, which feeds them here. Events of the wrapped listener (the X11 one, where
// there is an X server) go through unchanged, so both routes drive the same machine.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/event_tap.h"

namespace platform {

class FedEventTap final : public EventTap {
 public:
  // `inner` may be null (no listener of the desktop's own). When `inner_required` is
  // false, a wrapped listener that cannot be created leaves the fed route alone working
  // (a Wayland session without an X server); otherwise its failure is the tap's failure.
  FedEventTap(std::shared_ptr<EventTap> inner, bool inner_required);

  std::expected<TapHandle, TapCreateError> create(TapCallback callback) override;
  void enable(TapHandle tap, bool on) override;
  bool is_enabled(TapHandle tap) override;
  void invalidate(TapHandle tap) override;
  void release(TapHandle tap) override;
  void run_loop() override;
  void stop() override;
  std::uint64_t hardware_flags() override;

  enum class Fed { Delivered, Stale, NoListener };
  // One push-to-talk edge that happened at `stamp_ms` on the steady clock (shared by
  // every process of the machine), `age_ms` before now. An edge older than the last
  // one fed is dropped as Stale: two commands started for a quick tap may arrive in
  // either order, and a release overtaken by its own press must not leave the key held.
  Fed feed(bool down, std::uint64_t stamp_ms, std::uint64_t age_ms);
  // Whether the fed route holds the key down now.
  bool held() const;
  // Whether the session has a key listener of its own beside the fed route.
  bool has_listener() const { return inner_ != nullptr; }

 private:
  std::shared_ptr<EventTap> inner_;
  const bool inner_required_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TapCallback callback_;
  TapHandle handle_ = 0;
  TapHandle inner_handle_ = 0;
  bool enabled_ = false;
  bool stopped_ = false;
  bool held_ = false;
  std::uint64_t last_stamp_ = 0;
};

// The modifier bits a held push-to-talk key shows: the fn bit and, since the default key
// is the right Ctrl, Control.
inline constexpr std::uint64_t kFedKeyFlags = kTapFlagFn | kTapFlagControl;

}  // namespace platform
