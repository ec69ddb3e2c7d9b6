#pragma once
// Floating panels over the window shell: a window turned into a utility window that
// stays above the others, stays out of the taskbar and only hides when closed. The
// GTK implementation works on the shell's windows; tests use the fake beside it.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

class GtkShell;

class PanelWindows {
 public:
  virtual ~PanelWindows() = default;
  // Whether the application defines a window with this label. Any thread.
  virtual bool defined(std::string_view label) = 0;
  // Queues `task` on the main thread; the error when it cannot be queued.
  virtual std::expected<void, std::string> post_main(std::function<void()> task) = 0;
  // Main thread: whether the window was already turned into a panel, the conversion,
  // showing it in front of the others, and giving it the keyboard focus.
  virtual bool is_panel(std::string_view label) = 0;
  virtual std::expected<void, std::string> convert_to_panel(std::string_view label) = 0;
  virtual std::expected<void, std::string> order_front(std::string_view label) = 0;
  virtual std::expected<void, std::string> make_key(std::string_view label) = 0;
  // Any thread: hides the window (the page stays); whether it is shown (none when the
  // question could not be answered).
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  // Events to the page of one window, or to every page.
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   const nlohmann::json& payload) = 0;
  virtual std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) = 0;
};

// Panels over the GTK shell's windows, each found by the title its label has in
// `titles`; the shell must outlive it.
std::shared_ptr<PanelWindows> make_gtk_panels(GtkShell& shell, std::map<std::string, std::string> titles);

}  // namespace platform
