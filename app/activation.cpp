#include "app/activation.h"

#include <fmt/format.h>

#include "base/logging.h"

namespace app::lifecycle {

std::string display(const ActivationSource& source) {
  if (auto* d = std::get_if<DockReopen>(&source))
    return fmt::format("DockReopen {{ has_visible_windows: {} }}", d->has_visible_windows);
  if (std::holds_alternative<SecondInstance>(source)) return "SecondInstance";
  return "TrayOpen";
}

void present_main_window(platform::WindowShell& shell, const ActivationSource& source) {
  constexpr std::string_view kTarget = "murmel::lifecycle";
  platform::Window* w = shell.window("main");
  if (!w) {
    base::logging::warn(kTarget, "activation {}: no main window to present", display(source));
    return;
  }
  bool visible = w->is_visible(), minimized = w->is_minimized(), focused = w->is_focused();
  if (visible && focused && !minimized) return;
  if (minimized) w->unminimize();
  w->show();
  w->set_focus();
  base::logging::info(
      kTarget,
      "activation {}: presented main window (MainWindowState {{ exists: true, visible: {}, minimized: {}, "
      "focused: {} }})",
      display(source), visible, minimized, focused);
}

}  // namespace app::lifecycle
