#pragma once
// The floating pill's window as the pill code needs it: made on first use, turned into
// a panel that floats above every window without taking the focus, shown and hidden,
// moved in physical pixels, click-through outside the capsule, and the displays it may
// sit on. The GTK implementation works on X11; tests use the fake beside it.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform {

class GtkShell;

// A display's full frame in physical pixels and its scale factor.
struct PillDisplay {
  double scale = 1.0;
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PillDisplay&) const = default;
};

struct PixelPoint {
  int x = 0, y = 0;
  bool operator==(const PixelPoint&) const = default;
};

class PillSurface {
 public:
  virtual ~PillSurface() = default;

  // ---- main thread ----
  virtual bool exists() = 0;
  // Builds the window (hidden); an error text when it cannot be built.
  virtual std::expected<void, std::string> create() = 0;
  virtual bool is_panel() = 0;
  // Turns the window into the floating panel: never focused, above all windows, on every
  // desktop, out of the taskbar.
  virtual std::expected<void, std::string> convert_to_panel() = 0;
  // Always on top, a transparent background and click-through as given, for the plain
  // window as well as the panel.
  virtual void apply_window_flags(bool click_through) = 0;
  virtual void set_click_through(bool click_through) = 0;
  virtual void show() = 0;
  virtual void order_front() = 0;
  virtual void hide() = 0;
  virtual std::optional<bool> is_visible() = 0;
  virtual std::optional<PixelPoint> outer_position() = 0;
  virtual bool set_outer_position(PixelPoint p) = 0;
  virtual std::optional<double> scale_factor() = 0;
  virtual std::vector<PillDisplay> displays() = 0;
  virtual std::optional<PillDisplay> primary_display() = 0;
  virtual std::optional<PillDisplay> current_display() = 0;
  // The pointer on the screen, physical pixels.
  virtual std::optional<PixelPoint> cursor_position() = 0;

  // ---- any thread ----
  // Queues `task` on the main thread; the error when it cannot be queued.
  virtual std::expected<void, std::string> post_main(std::function<void()> task) = 0;
  // An event to the pill's page alone, or to every page.
  virtual std::expected<void, std::string> emit_to_pill(std::string_view event, const nlohmann::json& payload) = 0;
  virtual std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) = 0;
};

// Reads the pointer from a thread of its own, without the main thread: physical pixels.
using PointerProbe = std::function<std::optional<PixelPoint>()>;

// The pill over the GTK shell: window `label` made from `page` (`width` × `height`
// logical points) on first use. Events go through `emit_all` when set (tests), else the
// shell.
struct GtkPillConfig {
  std::string label = "float";
  std::string page = "/float.html";
  int width = 300, height = 140;
};
std::shared_ptr<PillSurface> make_gtk_pill(GtkShell& shell, GtkPillConfig config);

// The pointer read over an X connection of the probe's own; none without a display.
PointerProbe make_x11_pointer_probe();

}  // namespace platform
