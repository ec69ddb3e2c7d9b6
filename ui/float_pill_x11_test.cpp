// The pill on a real X server (Xvfb, no window manager) with a real web view: showing it
// leaves the focus where it was, click-through lets a click reach the window below, and
// its page hears "pill_visible" and "pill-hover-out" once per change.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include <gtk/gtk.h>

#include "platform/gtk_script_wait.h"
#include "platform/gtk_shell.h"
#include "platform/xvfb_display.h"
#include "ui/float_pill.h"

// After GoogleTest: the X headers define macros (None, Bool, Status) that its headers use.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace float_pill {
namespace {

using nlohmann::json;

constexpr const char* kPage =
    "<!doctype html><html><head><title>Dictate</title></head><body style='margin:0;background:transparent'>"
    "<script>window.heard = [];"
    "for (const n of ['pill_visible', 'pill-hover-out']) window.__murmel.listen(n, (e) => window.heard.push([n, e.payload]));"
    "</script></body></html>";

// Runs the loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::test_support::turn_main_loop();
  }
  return true;
}

// The application the user dictates into: a plain window over the whole screen, with
// the keyboard focus, on a connection of its own.
struct FocusedApp {
  Display* d = XOpenDisplay(nullptr);
  ::Window w = 0;
  FocusedApp() {
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 800, 0, 0, 0xffffff);
    XSelectInput(d, w, ButtonPressMask | ExposureMask);
    XMapRaised(d, w);
    XSync(d, False);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  ~FocusedApp() {
    XDestroyWindow(d, w);
    XCloseDisplay(d);
  }
  ::Window focus() {
    ::Window f = 0;
    int revert = 0;
    XGetInputFocus(d, &f, &revert);
    return f;
  }
  // XTest click at a screen point; whether this window heard the press.
  bool click_reaches(int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    bool pressed = false;
    pump_until(
        [&] {
          while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ButtonPress && e.xbutton.window == w) pressed = true;
          }
          return pressed;
        },
        std::chrono::milliseconds(1500));
    return pressed;
  }
  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
  }
};

class PillX11Test : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::test_support::shared_display();
    platform::GtkShellConfig config;
    config.assets = [](std::string_view path) -> std::optional<platform::Asset> {
      if (path == "/float.html") return platform::Asset{"text/html; charset=utf-8", kPage, ""};
      return std::nullopt;
    };
    // The shell lives as long as the program: the pill's window belongs to it.
    shell = platform::GtkShell::create(std::move(config)).release();
  }

  // The script's value in the pill's page, or null when it fails or gives no answer in
  // time.
  json page_value(const char* script, std::chrono::milliseconds timeout) {
    auto r = platform::test_support::evaluate_and_wait(*shell, "float", script, timeout);
    return r ? *r : json();
  }
  json heard() { return page_value("window.heard", std::chrono::seconds(20)); }
  bool page_ready() { return page_value("Array.isArray(window.heard)", std::chrono::seconds(2)) == json(true); }
  ::Window pill_xid() {
    GtkWidget* w = shell->native_window("float");
    GdkWindow* g = w ? gtk_widget_get_window(w) : nullptr;
    return g ? GDK_WINDOW_XID(g) : 0;
  }
  bool pill_mapped(Display* d) {
    const ::Window x = pill_xid();
    if (!x) return false;
    XWindowAttributes a{};
    return XGetWindowAttributes(d, x, &a) && a.map_state == IsViewable;
  }

  static inline platform::GtkShell* shell = nullptr;
};

TEST_F(PillX11Test, ShowsWithoutTakingTheFocusAndLetsClicksThroughOutsideTheCapsule) {
  ASSERT_TRUE(shell) << "no display";
  FocusedApp app;
  ASSERT_EQ(app.focus(), app.w);
  Pill pill{platform::make_gtk_pill(*shell, {}), platform::make_x11_pointer_probe(), {}};

  ASSERT_TRUE(show_float(pill));
  ASSERT_TRUE(pump_until([&] { return pill_mapped(app.d); })) << "the pill never appeared";
  ASSERT_TRUE(pump_until([&] { return page_ready(); })) << "the pill page never loaded";
  EXPECT_EQ(app.focus(), app.w) << "showing the pill moved the focus";

  // Docked at the bottom of the 1280 × 800 screen: 300 × 140 at (490, 646).
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(shell->native_window("float")), &x, &y);
  EXPECT_EQ(x, 490);
  EXPECT_EQ(y, 646);

  // No capsule: a click on the pill lands on the window below it.
  HIT_X.store(0), HIT_Y.store(0), HIT_W.store(0), HIT_H.store(0);
  update_interactive(pill);
  EXPECT_FALSE(INTERACTIVE.load());
  EXPECT_TRUE(app.click_reaches(640, 716));
  // Over the capsule the pill takes the click itself.
  HIT_W.store(300), HIT_H.store(140);
  app.move_pointer(640, 716);
  ASSERT_TRUE(pump_until([&] {
    update_interactive(pill);
    return INTERACTIVE.load();
  }));
  EXPECT_EQ(pill.pointer(), (platform::PixelPoint{640, 716}));
  EXPECT_FALSE(app.click_reaches(640, 716));
  EXPECT_EQ(app.focus(), app.w) << "a click on the pill moved the focus";

  // Leaving the capsule: click-through again, and one "pill-hover-out".
  app.move_pointer(100, 100);
  ASSERT_TRUE(pump_until([&] {
    update_interactive(pill);
    return !INTERACTIVE.load();
  }));
  update_interactive(pill);
  EXPECT_TRUE(app.click_reaches(640, 716));

  // Hidden and shown twice: the page hears false, then true once.
  hide_float(pill);
  ASSERT_TRUE(show_float(pill));
  ASSERT_TRUE(show_float(pill));
  json want = json::array({json::array({"pill-hover-out", nullptr}), json::array({"pill_visible", false}),
                           json::array({"pill_visible", true})});
  EXPECT_TRUE(pump_until([&] { return heard() == want; }, std::chrono::seconds(10))) << heard().dump();
  hide_float(pill);
  EXPECT_TRUE(pump_until([&] { return !pill_mapped(app.d); }));
}

}  // namespace
}  // namespace float_pill
