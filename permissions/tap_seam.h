#pragma once
// What the permission side asks of the push-to-talk tap, which the hotkey engine owns:
// whether a key edge has arrived since the tap was last armed, and re-arming it. Start-up
// connects the engine's answers; until then nothing is re-armed and no key reads as
// delivered. The tap's re-arm counts travel as `TapHealth`, which the support report shows.
#include <cstdint>
#include <functional>

namespace permissions::tap_seam {

struct TapHealth {
  std::uint32_t rearms_total = 0;
  std::uint32_t rearms_after_timeout = 0;
  std::uint32_t rearms_after_input = 0;
};

struct TapLink {
  std::function<void()> re_arm;      // must run on the main thread
  std::function<bool()> delivering;  // an edge arrived since the tap was last armed
};
void connect(TapLink link);

// True when the tap has delivered an edge since it was armed.
bool tap_delivering();

// (Re)arms the tap; must run on the main thread. Does nothing until connected.
void attempt_tap();

}  // namespace permissions::tap_seam
