// The pill on a real X server (Xvfb, no compositing manager) with a real web view:
// showing it leaves the focus where it was, click-through lets a click reach the window
// below, its page hears "pill_visible" and "pill-hover-out" once per change, and only
// what its page draws covers the windows below it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <gtk/gtk.h>

#include "platform/gtk_script_wait_testutil.h"
#include "platform/gtk_shell.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/testkit/testkit.h"
#include "ui/float_pill.h"

// After GoogleTest: the X headers define macros (None, Bool, Status) that its headers use.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace ui::float_pill {
namespace {

using nlohmann::json;

// The page draws one capsule: (50, 40) to (250, 100) of the 300 × 140 pill, in #3366cc.
constexpr const char* kPage =
    "<!doctype html><html><head><title>Dictate</title></head><body style='margin:0;background:transparent'>"
    "<div style='position:fixed;left:50px;top:40px;width:200px;height:60px;border-radius:30px;"
    "background:#3366cc'></div>"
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

constexpr unsigned long kCapsuleColour = 0x3366cc;

// The colour on the screen at a point, as the X server shows it.
unsigned long screen_pixel(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

// Equal within a step of rounding in each channel.
bool same_colour(unsigned long a, unsigned long b) {
  for (int shift : {0, 8, 16}) {
    const long ca = static_cast<long>((a >> shift) & 0xff), cb = static_cast<long>((b >> shift) & 0xff);
    if (std::abs(ca - cb) > 2) return false;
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
  ASSERT_TRUE(pump_until([&] { return same_colour(screen_pixel(app.d, 640, 716), kCapsuleColour); }))
      << "the capsule never showed";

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

// A plain window manager (openbox) and no compositing manager, as on many X desktops:
// the pill's transparent parts must show the desktop and the windows below, not black.
TEST_F(PillX11Test, WithoutACompositorOnlyTheDrawnCapsuleCoversWhatIsBelow) {
  ASSERT_TRUE(shell) << "no display";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const ::Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, 0x808080);  // the desktop: grey
  XClearWindow(d, root);
  XSync(d, False);

  // A window under where the pill docks, in green, mapped before the manager starts:
  // a manager takes over the windows it finds when it starts.
  const ::Window below = XCreateSimpleWindow(d, root, 0, 0, 1280, 800, 0, 0, 0x22aa44);
  XMapWindow(d, below);
  XSync(d, False);
  testkit::TempDir home;
  ASSERT_EQ(::access("/usr/bin/openbox", X_OK), 0) << "openbox is not installed (scripts/deps.sh installs it)";
  auto wm = std::make_unique<testkit::Child>(
      std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
      std::map<std::string, std::string>{{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home / "config").string()}},
      home.path());
  // Managed: the manager has put the window into a frame of its own.
  auto managed = [&] {
    ::Window root_back = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, below, &root_back, &parent, &children, &n)) return false;
    if (children) XFree(children);
    return parent != root;
  };
  ASSERT_TRUE(pump_until(managed)) << "the window manager never took the window: " << wm->err();
  ASSERT_NE(XGetSelectionOwner(d, XInternAtom(d, "WM_S0", False)), 0u);
  ASSERT_EQ(XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)), 0u) << "a compositor runs";

  // Points of the pill (its top-left at 490, 646) just outside the capsule, and the
  // panel's corners; what the screen shows there before the pill comes.
  const std::vector<std::pair<int, int>> outside = {{45, 70},  {255, 70}, {150, 35}, {150, 105}, {52, 42},
                                                     {247, 97}, {2, 2},    {297, 2},  {2, 137},   {297, 137}};
  auto at = [&](std::pair<int, int> p) { return screen_pixel(d, 490 + p.first, 646 + p.second); };
  ASSERT_TRUE(pump_until([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, below, &a) && a.map_state == IsViewable && same_colour(at({150, 70}), 0x22aa44);
  })) << "the window below never showed: " << std::hex << at({150, 70});
  std::vector<unsigned long> before;
  for (auto p : outside) before.push_back(at(p));

  Pill pill{platform::make_gtk_pill(*shell, {}), platform::make_x11_pointer_probe(), {}};
  ASSERT_TRUE(show_float(pill));
  ASSERT_TRUE(pump_until([&] { return page_ready(); })) << "the pill page never loaded";
  auto settled = [&] {
    if (!same_colour(at({150, 70}), kCapsuleColour)) return false;
    for (std::size_t i = 0; i < outside.size(); ++i)
      if (!same_colour(at(outside[i]), before[i])) return false;
    return true;
  };
  EXPECT_TRUE(pump_until(settled)) << "the screen never showed the capsule alone";
  EXPECT_TRUE(same_colour(at({150, 70}), kCapsuleColour)) << std::hex << at({150, 70});
  for (std::size_t i = 0; i < outside.size(); ++i) {
    const auto now = at(outside[i]);
    EXPECT_NE(now, 0u) << "black at " << outside[i].first << "," << outside[i].second;
    EXPECT_TRUE(same_colour(now, before[i])) << std::hex << now << " instead of " << before[i] << " at " << std::dec
                                             << outside[i].first << "," << outside[i].second;
  }

  hide_float(pill);
  XDestroyWindow(d, below);
  XSetWindowBackground(d, root, 0);
  XClearWindow(d, root);
  XSync(d, False);
  wm->send(SIGTERM);
  wm->wait();
  XCloseDisplay(d);
}

}  // namespace
}  // namespace ui::float_pill
