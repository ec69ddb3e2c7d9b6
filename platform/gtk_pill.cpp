// The floating pill on X11 through GTK: an undecorated, never-focused window with an
// RGBA visual and a transparent web view. The panel form is an override-redirect
// window: the window manager neither stacks it under other windows nor gives it the
// focus, and it shows on every desktop. Click-through is the window's input shape.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gtk_shell.h"
#include "platform/pill_surface.h"

namespace platform {
namespace {

PillDisplay from_monitor(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  return {static_cast<double>(s), g.x * s, g.y * s, g.width * s, g.height * s};
}

class GtkPill final : public PillSurface {
 public:
  GtkPill(GtkShell& shell, GtkPillConfig config) : shell_(shell), config_(std::move(config)) {}

  bool exists() override { return top() != nullptr; }

  std::expected<void, std::string> create() override {
    if (exists()) return {};
    WindowSpec spec{config_.label, config_.page, "", config_.width, config_.height, 0, 0, false, true};
    if (!shell_.open_window(spec) || !top()) return std::unexpected(std::string("the window shell could not make it"));
    GtkWidget* w = top();
    GtkWindow* win = GTK_WINDOW(w);
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_widget_set_size_request(w, config_.width, config_.height);
    gtk_widget_set_app_paintable(w, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w))) gtk_widget_set_visual(w, rgba);
    return {};
  }

  bool is_panel() override { return panel_; }

  std::expected<void, std::string> convert_to_panel() override {
    GtkWidget* w = top();
    if (!w) return std::unexpected(std::string("no window"));
    GtkWindow* win = GTK_WINDOW(w);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_stick(win);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_widget_realize(w);
    GdkWindow* g = gtk_widget_get_window(w);
    if (!g || !GDK_IS_X11_WINDOW(g)) return std::unexpected(std::string("not an X11 window"));
    // Takes effect at the next map; a window already shown is mapped again.
    const bool mapped = gtk_widget_get_mapped(w);
    if (mapped) gtk_widget_hide(w);
    gdk_window_set_override_redirect(g, TRUE);
    if (mapped) gtk_widget_show_all(w);
    panel_ = true;
    return {};
  }

  void apply_window_flags(bool click_through) override {
    GtkWidget* w = top();
    if (!w) return;
    gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
    if (GtkWidget* v = shell_.native_view(config_.label)) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(v), &clear);
    }
    set_click_through(click_through);
  }

  void set_click_through(bool click_through) override {
    GtkWidget* w = top();
    if (!w) return;
    if (click_through) {
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(w, none);
      cairo_region_destroy(none);
    } else {
      gtk_widget_input_shape_combine_region(w, nullptr);
    }
    // The pointer may act on the new shape at once, before the loop would flush it.
    gdk_display_flush(gtk_widget_get_display(w));
  }

  void show() override {
    if (GtkWidget* w = top()) gtk_widget_show_all(w);
  }

  void order_front() override {
    GtkWidget* w = top();
    if (!w) return;
    gtk_widget_show_all(w);
    if (GdkWindow* g = gtk_widget_get_window(w)) gdk_window_raise(g);
  }

  void hide() override {
    if (GtkWidget* w = top()) gtk_widget_hide(w);
  }

  std::optional<bool> is_visible() override {
    GtkWidget* w = top();
    if (!w) return std::nullopt;
    return static_cast<bool>(gtk_widget_get_visible(w));
  }

  std::optional<PixelPoint> outer_position() override {
    GtkWidget* w = top();
    if (!w) return std::nullopt;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    const int s = std::max(1, gtk_widget_get_scale_factor(w));
    return PixelPoint{x * s, y * s};
  }

  bool set_outer_position(PixelPoint p) override {
    GtkWidget* w = top();
    if (!w) return false;
    const int s = std::max(1, gtk_widget_get_scale_factor(w));
    gtk_window_move(GTK_WINDOW(w), p.x / s, p.y / s);
    return true;
  }

  std::optional<double> scale_factor() override {
    GtkWidget* w = top();
    if (!w) return std::nullopt;
    return static_cast<double>(std::max(1, gtk_widget_get_scale_factor(w)));
  }

  std::vector<PillDisplay> displays() override {
    std::vector<PillDisplay> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(from_monitor(m));
    return out;
  }

  std::optional<PillDisplay> primary_display() override {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m) return std::nullopt;
    return from_monitor(m);
  }

  std::optional<PillDisplay> current_display() override {
    GtkWidget* w = top();
    GdkDisplay* d = gdk_display_get_default();
    GdkWindow* g = w ? gtk_widget_get_window(w) : nullptr;
    if (!d || !g) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, g);
    if (!m) return std::nullopt;
    return from_monitor(m);
  }

  std::optional<PixelPoint> cursor_position() override {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    int s = 1;
    if (GtkWidget* w = top()) s = std::max(1, gtk_widget_get_scale_factor(w));
    return PixelPoint{x * s, y * s};
  }

  std::expected<void, std::string> post_main(std::function<void()> task) override {
    shell_.run_on_main(std::move(task));
    return {};
  }

  std::expected<void, std::string> emit_to_pill(std::string_view event, const nlohmann::json& payload) override {
    const auto script = fmt::format("window.__murmel && window.__murmel.deliver({}, {})",
                                    nlohmann::json(std::string(event)).dump(), payload.dump());
    shell_.evaluate(config_.label, script, [](ScriptResult) {});
    return {};
  }

  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    if (!shell_.emit(event, payload)) return std::unexpected(std::string("the window shell has ended"));
    return {};
  }

 private:
  GtkWidget* top() { return shell_.native_window(config_.label); }

  GtkShell& shell_;
  GtkPillConfig config_;
  bool panel_ = false;  // main thread only
};

}  // namespace

std::shared_ptr<PillSurface> make_gtk_pill(GtkShell& shell, GtkPillConfig config) {
  return std::make_shared<GtkPill>(shell, std::move(config));
}

PointerProbe make_x11_pointer_probe() {
  struct Conn {
    std::mutex mu;
    Display* display = nullptr;
    bool tried = false;
    ~Conn() {
      if (display) XCloseDisplay(display);
    }
  };
  auto conn = std::make_shared<Conn>();
  return [conn]() -> std::optional<PixelPoint> {
    std::lock_guard lk(conn->mu);
    if (!conn->tried) {
      conn->tried = true;
      conn->display = XOpenDisplay(nullptr);
    }
    if (!conn->display) return std::nullopt;
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(conn->display, DefaultRootWindow(conn->display), &root, &child, &rx, &ry, &wx, &wy, &mask))
      return std::nullopt;
    return PixelPoint{rx, ry};
  };
}

}  // namespace platform
