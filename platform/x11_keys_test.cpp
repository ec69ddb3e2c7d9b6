// The X11 keyboard paths on a display of their own: chord grabs and the push-to-talk
// listener, driven by synthesized key events.
// GoogleTest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>
#include <optional>
#include <thread>

#include "platform/event_tap.h"
#include "platform/global_shortcuts.h"
#include "platform/key_names.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/testkit/testkit.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A client of its own that types through XTest.
struct Typist {
  Display* dpy = XOpenDisplay(nullptr);
  ~Typist() {
    if (dpy) XCloseDisplay(dpy);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down ? True : False, CurrentTime);
    XSync(dpy, False);
  }
};

TEST(X11Keys, AHeldChordReachesTheHandlerOnceDespiteAutoRepeat) {
  test_support::shared_display();
  std::mutex mu;
  std::vector<ChordState> seen;
  auto shortcuts = make_x11_global_shortcuts([](std::function<void()> task) { task(); });
  ASSERT_NE(shortcuts, nullptr);
  shortcuts->set_handler([&](const KeyChord&, ChordState s) {
    std::lock_guard lk(mu);
    seen.push_back(s);
  });
  const KeyChord chord{true, false, false, false, "F12"};
  auto registered = shortcuts->register_chord(chord);
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_TRUE(shortcuts->is_registered(chord));
  Typist t;
  ASSERT_NE(t.dpy, nullptr);
  XAutoRepeatOn(t.dpy);
  t.key(XK_Control_L, true);
  t.key(XK_F12, true);
  std::this_thread::sleep_for(1200ms);  // the server repeats the held key meanwhile
  t.key(XK_F12, false);
  t.key(XK_Control_L, false);
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() >= 2;
  }, 5));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<ChordState>{ChordState::Pressed, ChordState::Released}));
  }
  EXPECT_TRUE(shortcuts->unregister_chord(chord));
  EXPECT_FALSE(shortcuts->is_registered(chord));
  EXPECT_FALSE(shortcuts->register_chord({false, false, false, false, "LaunchMail"}));  // no key here
}

TEST(X11Keys, ListenerSeesThePushToTalkKeyAsFnWithControlAndLettersAsKeyDowns) {
  test_support::shared_display();
  ::unsetenv("MURMEL_FN_KEYSYM");
  auto tap = make_x11_event_tap();
  std::mutex mu;
  std::vector<TapEvent> events;
  auto handle = tap->create([&](const TapEvent& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  });
  ASSERT_TRUE(handle);
  std::thread loop([&] { tap->run_loop(); });
  Typist t;
  std::this_thread::sleep_for(100ms);
  t.key(XK_Control_R, true);
  ASSERT_TRUE(testkit::eventually([&] { return (tap->hardware_flags() & kTapFlagFn) != 0; }, 5));
  EXPECT_EQ(tap->hardware_flags(), kTapFlagFn | kTapFlagControl);
  t.key(XK_a, true);
  t.key(XK_a, false);
  t.key(XK_Control_R, false);
  const bool all = testkit::eventually([&] {
    std::lock_guard lk(mu);
    return events.size() >= 3;
  }, 5);
  tap->stop();
  loop.join();
  ASSERT_TRUE(all);
  std::lock_guard lk(mu);
  EXPECT_EQ(events[0].type, TapEvent::Type::FlagsChanged);
  EXPECT_EQ(events[0].flags, kTapFlagFn | kTapFlagControl);
  EXPECT_TRUE(events[0].modifier_key);
  EXPECT_EQ(events[1].type, TapEvent::Type::KeyDown);
  EXPECT_FALSE(events[1].modifier_key);
  EXPECT_EQ(events[2].type, TapEvent::Type::FlagsChanged);
  EXPECT_EQ(events[2].flags, 0u);
  EXPECT_EQ(tap->hardware_flags(), 0u);
}

// The key chosen in Settings while the listener runs: the next key event finds the new
// key, and the old one is an ordinary Ctrl again.
TEST(X11Keys, TheListenerFollowsAHoldKeyChosenWhileItRuns) {
  test_support::shared_display();
  ::unsetenv("MURMEL_FN_KEYSYM");
  keys::set_chosen_keysym("Control_R");
  auto tap = make_x11_event_tap();
  std::mutex mu;
  std::vector<TapEvent> events;
  auto handle = tap->create([&](const TapEvent& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  });
  ASSERT_TRUE(handle);
  std::thread loop([&] { tap->run_loop(); });
  Typist t;
  std::this_thread::sleep_for(100ms);
  const auto flags_of_press = [&](KeySym sym) {
    std::size_t before = 0;
    {
      std::lock_guard lk(mu);
      before = events.size();
    }
    t.key(sym, true);
    t.key(sym, false);
    std::optional<std::uint64_t> flags;
    testkit::eventually([&] {
      std::lock_guard lk(mu);
      if (events.size() < before + 2) return false;
      flags = events[before].flags;
      return true;
    }, 5);
    return flags;
  };
  EXPECT_EQ(flags_of_press(XK_Control_R), kTapFlagFn | kTapFlagControl);
  keys::set_chosen_keysym("F9");
  EXPECT_EQ(flags_of_press(XK_F9), kTapFlagFn);
  EXPECT_EQ(flags_of_press(XK_Control_R), kTapFlagControl);
  tap->stop();
  loop.join();
  keys::set_chosen_keysym("");
}

}  // namespace
}  // namespace platform
