#pragma once
// Bringing the main window forward: after a Dock-style reopen, a second launch, or the tray.
#include <string>
#include <variant>

#include "platform/window_shell.h"

namespace app::lifecycle {

struct DockReopen {
  bool has_visible_windows;
};
struct SecondInstance {};
struct TrayOpen {};
using ActivationSource = std::variant<DockReopen, SecondInstance, TrayOpen>;

// "DockReopen { has_visible_windows: true }", "SecondInstance", "TrayOpen".
std::string display(const ActivationSource& source);

// Shows, un-minimizes and focuses the main window unless it is already frontmost.
// Runs on the main thread.
void present_main_window(platform::WindowShell& shell, const ActivationSource& source);

}  // namespace app::lifecycle
