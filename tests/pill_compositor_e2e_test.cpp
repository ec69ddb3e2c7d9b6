// The pill as the built program draws it on an X display of its own with a window
// manager (openbox) over a white window, first with no compositing manager and then
// with xcompmgr running: idle, hovered and recording, the screen under the pill shows
// no more black without the compositor than with it. (Without a compositor the X server
// shows a window's transparent pixels as black; the pill's window is cut to what it
// draws instead.)
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "platform/xvfb_display_testutil.h"
#include "tests/dictation_e2e_testutil.h"
#include "tests/testkit/script_hook_client.h"
#include "tests/testkit/testkit.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using testkit::eventually;

const char* kExe = MURMEL_EXE;

bool installed(const char* path) {
  return ::access(path, X_OK) == 0;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// What a picture of the pill's area holds.
struct Picture {
  double black = 0;  // share of pixels at most 0x20 in every channel
};

// A window that goes between listing and asking about it is no error here (Xlib's own
// handler would end the test program).
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

class Screen {
 public:
  explicit Screen(const std::string& name)
      : d_(XOpenDisplay(name.c_str())), previous_(XSetErrorHandler(ignore_x_error)) {}
  ~Screen() {
    if (backdrop_) XDestroyWindow(d_, backdrop_);
    if (d_) XCloseDisplay(d_);
    XSetErrorHandler(previous_);
  }
  Display* display() const { return d_; }

  // A white window over the whole screen: what shows through the pill's transparent parts.
  void white_backdrop() {
    backdrop_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1280, 800, 0, 0, 0xffffff);
    XMapRaised(d_, backdrop_);
    XSync(d_, False);
  }

  // The pill: a mapped override-redirect window of the pill's 300 × 140.
  std::optional<Rect> pill() const {
    ::Window root = 0, parent = 0;
    ::Window* kids = nullptr;
    unsigned int n = 0;
    std::optional<Rect> out;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d_, kids[i], &a) && a.map_state == IsViewable && a.override_redirect && a.width == 300 &&
          a.height == 140)
        out = Rect{a.x, a.y, a.width, a.height};
    }
    if (kids) XFree(kids);
    return out;
  }

  // Whether a compositing manager holds the screen's compositing selection.
  bool composited() const {
    const Atom cm = XInternAtom(d_, "_NET_WM_CM_S0", False);
    return XGetSelectionOwner(d_, cm) != 0;
  }

  Picture picture(const Rect& r) const {
    Picture p;
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
    if (!image) return p;
    long black = 0;
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) {
        const unsigned long px = XGetPixel(image, x, y) & 0xffffff;
        const int rr = (px >> 16) & 0xff, gg = (px >> 8) & 0xff, bb = px & 0xff;
        if (rr <= 0x20 && gg <= 0x20 && bb <= 0x20) ++black;
      }
    XDestroyImage(image);
    const double all = static_cast<double>(r.w) * r.h;
    p.black = black / all;
    return p;
  }

  void pointer(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
  XErrorHandler previous_;
  ::Window backdrop_ = 0;
};

std::string log_of(const fs::path& root) {
  return testkit::read_text(root / "logs" / "murmel.log");
}

TEST(PillCompositorE2E, IdleHoveredAndRecordingThePillIsNoBlackerWithoutACompositorThanWithOne) {
  for (const char* tool : {"/usr/bin/openbox", "/usr/bin/xcompmgr", "/usr/bin/Xvfb"})
    if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  ASSERT_TRUE(fs::exists(testkit::dictation_e2e::kJfk)) << "run scripts/deps.sh: the recording is missing";
  // A display of this test's own: the compositor it starts changes nothing for others.
  const char* before = std::getenv("DISPLAY");
  const std::string display_before = before ? before : "";
  std::optional<platform::test_support::XvfbDisplay> own;
  own.emplace();
  const std::string name = own->name();
  if (display_before.empty())
    ::unsetenv("DISPLAY");
  else
    ::setenv("DISPLAY", display_before.c_str(), 1);

  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::dictation_e2e::seed_root(root, home / "catalog.json");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  auto env = testkit::dictation_e2e::x11_program_env(home.path(), root, name);
  env["MURMEL_FAKE_MIC"] = testkit::dictation_e2e::kJfk.string();
  testkit::Child wm({"/usr/bin/openbox"}, {{"DISPLAY", name}, {"HOME", home.path().string()}}, home.path());
  Screen screen(name);
  ASSERT_NE(screen.display(), nullptr);
  screen.white_backdrop();
  ASSERT_FALSE(screen.composited());

  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
  const auto toggle = [&] {
    testkit::Child cmd({kExe, "--toggle"}, env, home.path());
    return cmd.wait(30).exit_code;
  };
  std::size_t takes = 0;
  const std::string word = "document.documentElement.dataset.composited ?? null";
  // One launch: the pill idle, hovered and recording, as the screen shows them; the page
  // told whether the screen blends (opaque colours where it does not).
  const auto launch_and_picture = [&](const std::string& blends) {
    std::vector<Picture> out;
    testkit::Child app({kExe, "--smoke"}, env, home.path());
    std::optional<Rect> pill;
    EXPECT_TRUE(eventually([&] { return (pill = screen.pill()).has_value(); }, 90)) << log_of(root) << app.err();
    if (!pill) return out;
    EXPECT_TRUE(eventually([&] { return testkit::run_page_script(root, "float", word) == blends; }, 30))
        << testkit::run_page_script(root, "float", word);
    screen.pointer(5, 5);
    settle();
    out.push_back(screen.picture(*pill));
    screen.pointer(pill->x + pill->w / 2, pill->y + pill->h - 20);
    settle();
    out.push_back(screen.picture(*pill));
    screen.pointer(5, 5);
    EXPECT_EQ(toggle(), 0);
    ++takes;
    EXPECT_TRUE(eventually(
        [&] {
          std::size_t n = 0;
          const auto log = log_of(root);
          for (auto at = log.find("recording started"); at != std::string::npos;
               at = log.find("recording started", at + 1))
            ++n;
          return n >= takes;
        },
        60))
        << log_of(root);
    settle();
    out.push_back(screen.picture(*pill));
    EXPECT_EQ(toggle(), 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    app.send(SIGTERM);
    EXPECT_EQ(app.wait(30).exit_code, 0);
    return out;
  };
  const auto bare = launch_and_picture("false");
  ASSERT_EQ(bare.size(), 3u);

  testkit::Child compositor({"/usr/bin/xcompmgr"}, {{"DISPLAY", name}}, home.path());
  ASSERT_TRUE(eventually([&] { return screen.composited(); }, 20)) << compositor.err();
  const auto blended = launch_and_picture("true");
  ASSERT_EQ(blended.size(), 3u);

  const char* phases[] = {"idle", "hover", "recording"};
  for (std::size_t i = 0; i < 3; ++i) {
    std::printf("  %s: black %.3f without a compositor, %.3f with\n", phases[i], bare[i].black, blended[i].black);
    // Not black: at most a sliver more than the compositor's own picture (edges cut at
    // half alpha show their colour at full strength).
    EXPECT_LE(bare[i].black, blended[i].black + 0.01) << phases[i];
  }
  compositor.send(SIGTERM);
  compositor.wait(10);
  wm.send(SIGTERM);
  wm.wait(10);
}

}  // namespace
