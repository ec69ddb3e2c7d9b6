// The floating pill through GTK: an undecorated, never-focused window with an RGBA
// visual and a transparent web view. On X11 the panel form is an override-redirect
// window: the window manager neither stacks it under other windows nor gives it the
// focus, and it shows on every desktop. On a Wayland compositor with layer surfaces it
// is an overlay surface that takes no keyboard focus; elsewhere on Wayland it stays an
// ordinary window. Click-through is the window's input shape. Without a compositing
// manager the window's bounding shape follows what the page draws, since the X server
// would show its transparent pixels as black.
#include <X11/Xlib.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gtk_shell.h"
#include "platform/pill_shape.h"
#include "platform/pill_surface.h"

namespace platform {
namespace {

PillDisplay from_monitor(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  return {static_cast<double>(s), g.x * s, g.y * s, g.width * s, g.height * s};
}

// ---- the bounding shape on a screen without a compositor ----

constexpr guint kShapeEveryMs = 100;  // how soon the outline follows the page
constexpr const char* kShapeKey = "murmel-pill-shape";

// Kept on the pill's window and freed with it, so no callback outlives what it uses.
struct PillShape {
  GtkWidget* view = nullptr;  // weak: cleared when the view goes
  guint timer = 0;
  bool pending = false;            // a snapshot is on its way
  cairo_region_t* shape = nullptr;  // the bounding shape set; none: the whole window
  ~PillShape() {
    if (timer) g_source_remove(timer);
    if (view) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    if (shape) cairo_region_destroy(shape);
  }
};

PillShape* shape_of(GtkWidget* window) {
  return static_cast<PillShape*>(g_object_get_data(G_OBJECT(window), kShapeKey));
}

// Whether the window's transparent pixels are blended with what lies below: only with
// a compositing manager and a window of the screen's RGBA visual. A window made before
// a compositor started keeps its opaque visual, and its shape.
bool blends(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  return gdk_screen_is_composited(screen) && rgba && gtk_widget_get_visual(window) == rgba;
}

// Sets the bounding shape (none: the whole window) when it differs from the one set,
// so an unchanged page costs the X server nothing.
void set_bounding(GtkWidget* window, PillShape& st, cairo_region_t* region) {
  if (!region && !st.shape) return;
  if (region && st.shape && cairo_region_equal(region, st.shape)) return;
  gtk_widget_shape_combine_region(window, region);
  if (st.shape) cairo_region_destroy(st.shape);
  st.shape = region ? cairo_region_copy(region) : nullptr;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(source));
  PillShape* st = window ? shape_of(window) : nullptr;
  if (st) st->pending = false;
  if (st && !blends(window)) {
    if (!image) {
      // Shown whole (with its black corners) rather than not at all.
      set_bounding(window, *st, nullptr);
    } else {
      cairo_surface_flush(image);
      const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
      // Image pixels per window point: the image covers the view, at its scale.
      const double sx = static_cast<double>(w) / std::max(1, gtk_widget_get_allocated_width(GTK_WIDGET(source)));
      const double sy = static_cast<double>(h) / std::max(1, gtk_widget_get_allocated_height(GTK_WIDGET(source)));
      cairo_region_t* region = cairo_region_create();
      const auto rects = drawn_rects(cairo_image_surface_get_data(image), w, h, cairo_image_surface_get_stride(image));
      for (const auto& r : rects) {
        // Image pixels to the window's points, covering every pixel touched.
        const int x0 = static_cast<int>(std::floor(r.x / sx)), y0 = static_cast<int>(std::floor(r.y / sy));
        const int x1 = static_cast<int>(std::ceil((r.x + r.w) / sx));
        const int y1 = static_cast<int>(std::ceil((r.y + r.h) / sy));
        const cairo_rectangle_int_t rect{x0, y0, x1 - x0, y1 - y0};
        cairo_region_union_rectangle(region, &rect);
      }
      set_bounding(window, *st, region);
      cairo_region_destroy(region);
    }
  }
  if (image) cairo_surface_destroy(image);
  if (error) g_error_free(error);
}

gboolean shape_tick(gpointer data) {
  auto* window = GTK_WIDGET(data);
  PillShape* st = shape_of(window);
  if (!st || !st->view) return G_SOURCE_CONTINUE;
  if (blends(window)) {
    // A compositor blends the transparent pixels itself: the whole window shows.
    set_bounding(window, *st, nullptr);
    st->timer = 0;
    return G_SOURCE_REMOVE;
  }
  if (st->pending || !gtk_widget_get_mapped(window)) return G_SOURCE_CONTINUE;
  st->pending = true;
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(st->view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_snapshot, nullptr);
  return G_SOURCE_CONTINUE;
}

// Tells the page whether the screen blends transparent pixels. Without a compositor its
// translucent colours would show their darkened (premultiplied) values, near black, so
// the page draws opaque ones instead.
void tell_page_composited(GtkWidget* window) {
  PillShape* st = shape_of(window);
  if (!st || !st->view) return;
  const bool composited = blends(window);
  const std::string script =
      fmt::format("document.documentElement.dataset.composited = '{}'", composited ? "true" : "false");
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(st->view), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Follows the page while no compositor runs; a compositor that starts or stops later
// switches it off or on.
void follow_composited(GtkWidget* window) {
  PillShape* st = shape_of(window);
  if (!st) return;
  tell_page_composited(window);
  if (!blends(window)) {
    if (!st->timer) st->timer = g_timeout_add(kShapeEveryMs, shape_tick, window);
  } else {
    set_bounding(window, *st, nullptr);
  }
}

void install_shaping(GtkWidget* window, GtkWidget* view) {
  if (!view || shape_of(window)) return;
  auto* st = new PillShape;
  st->view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&st->view));
  g_object_set_data_full(G_OBJECT(window), kShapeKey, st, [](gpointer p) { delete static_cast<PillShape*>(p); });
  // The timer names the window: it ends when the window is destroyed, not only when
  // the window's memory goes.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     if (PillShape* s = shape_of(w); s && s->timer) {
                       g_source_remove(s->timer);
                       s->timer = 0;
                     }
                   }),
                   nullptr);
  // A page loaded again starts without the word: it hears it once loaded.
  g_signal_connect_object(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                            if (e == WEBKIT_LOAD_FINISHED) tell_page_composited(GTK_WIDGET(w));
                          }),
                          window, static_cast<GConnectFlags>(0));
  g_signal_connect_object(
      gtk_widget_get_screen(window), "composited-changed",
      G_CALLBACK(+[](GdkScreen*, gpointer w) { follow_composited(GTK_WIDGET(w)); }), window,
      static_cast<GConnectFlags>(0));
  // Until the first outline arrives nothing shows, rather than a black box.
  if (!blends(window)) {
    cairo_region_t* none = cairo_region_create();
    set_bounding(window, *st, none);
    cairo_region_destroy(none);
  }
  follow_composited(window);
}

// A Wayland compositor gives an ordinary window the keyboard focus each time it is
// shown, so the next take would be typed into the pill: where the compositor has layer
// surfaces (wlroots compositors, KDE Plasma) the pill is an overlay above every window
// that never takes the keyboard, placed by its margins from the monitor's top left
// corner. Must run before the window is realized.
bool make_overlay(GtkWindow* win) {
  if (!GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(win))) || !gtk_layer_is_supported()) return false;
  gtk_layer_init_for_window(win);
  gtk_layer_set_namespace(win, "murmel-pill");
  gtk_layer_set_layer(win, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_interactivity(win, FALSE);
  gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  return true;
}

class GtkPill final : public PillSurface {
 public:
  GtkPill(GtkShell& shell, GtkPillConfig config)
      : shell_(shell), lifetime_(shell.lifetime()), config_(std::move(config)) {}

  bool exists() override { return top() != nullptr; }

  std::expected<void, std::string> create() override {
    if (exists()) return {};
    WindowSpec spec{config_.label, config_.page, "", config_.width, config_.height, 0, 0, false, true};
    if (!shell_.open_window(spec) || !top()) return std::unexpected(std::string("the window shell could not make it"));
    GtkWidget* w = top();
    GtkWindow* win = GTK_WINDOW(w);
    overlay_ = make_overlay(win);
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_resizable(win, FALSE);
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_widget_set_size_request(w, config_.width, config_.height);
    gtk_widget_set_app_paintable(w, TRUE);
    // An alpha channel only where a compositor blends it: without one, an RGBA window's
    // web view paints nothing the X server shows (a black capsule), so the window takes
    // the screen's own visual, opaque, and its shape cuts it to what the page draws.
    GdkScreen* screen = gtk_widget_get_screen(w);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(w, rgba);
    } else if (GtkWidget* v = shell_.native_view(config_.label)) {
      // Its GPU-composited layers (the capsule's transforms and transitions) reach such
      // a window black as well: the page is painted in software there.
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(v)),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    install_shaping(w, shell_.native_view(config_.label));
    return {};
  }

  bool is_panel() override { return panel_; }

  std::expected<void, std::string> convert_to_panel() override {
    GtkWidget* w = top();
    if (!w) return std::unexpected(std::string("no window"));
    if (overlay_) {  // already above every window and out of the focus
      panel_ = true;
      return {};
    }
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
    if (overlay_) return overlay_at_;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    const int s = std::max(1, gtk_widget_get_scale_factor(w));
    return PixelPoint{x * s, y * s};
  }

  bool set_outer_position(PixelPoint p) override {
    GtkWidget* w = top();
    if (!w) return false;
    const int s = std::max(1, gtk_widget_get_scale_factor(w));
    if (overlay_) return place_overlay(GTK_WINDOW(w), p, s);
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

  // The pill's watcher threads call these for the life of the process, the shell may
  // be gone by then.
  std::expected<void, std::string> post_main(std::function<void()> task) override {
    std::lock_guard gate(lifetime_->mu);
    if (!lifetime_->alive) return std::unexpected(std::string("the window shell has ended"));
    shell_.run_on_main(std::move(task));
    return {};
  }

  std::expected<void, std::string> emit_to_pill(std::string_view event, const nlohmann::json& payload) override {
    const auto script = fmt::format("window.__murmel && window.__murmel.deliver({}, {})",
                                    nlohmann::json(std::string(event)).dump(), payload.dump());
    std::lock_guard gate(lifetime_->mu);
    if (!lifetime_->alive) return std::unexpected(std::string("the window shell has ended"));
    shell_.evaluate(config_.label, script, [](ScriptResult) {});
    return {};
  }

  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard gate(lifetime_->mu);
    if (!lifetime_->alive || !shell_.emit(event, payload))
      return std::unexpected(std::string("the window shell has ended"));
    return {};
  }

 private:
  GtkWidget* top() { return shell_.native_window(config_.label); }

  // The overlay goes on the monitor holding the point, at its offset from that
  // monitor's corner; an unchanged place changes nothing on the compositor's side.
  bool place_overlay(GtkWindow* win, PixelPoint p, int scale) {
    GdkMonitor* m = gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(win)), p.x / scale, p.y / scale);
    if (!m) return false;
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    gtk_layer_set_monitor(win, m);
    if (gtk_layer_get_margin(win, GTK_LAYER_SHELL_EDGE_LEFT) != p.x / scale - g.x)
      gtk_layer_set_margin(win, GTK_LAYER_SHELL_EDGE_LEFT, p.x / scale - g.x);
    if (gtk_layer_get_margin(win, GTK_LAYER_SHELL_EDGE_TOP) != p.y / scale - g.y)
      gtk_layer_set_margin(win, GTK_LAYER_SHELL_EDGE_TOP, p.y / scale - g.y);
    overlay_at_ = p;
    return true;
  }

  GtkShell& shell_;
  std::shared_ptr<GtkShell::Lifetime> lifetime_;
  GtkPillConfig config_;
  bool panel_ = false;    // main thread only
  bool overlay_ = false;  // a layer surface; main thread only
  PixelPoint overlay_at_{0, 0};  // where the overlay was placed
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
