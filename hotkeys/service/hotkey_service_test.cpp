#include "hotkeys/service/hotkey_service.h"

// GoogleTest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/testkit/recording_emitter.h"
#include "tests/testkit/testkit.h"

namespace hotkeys::hotkey_service {
namespace {

using hotkeys::HotkeyEdge;
using hotkeys::HotkeySource;
using hotkeys::TakeAction;
using namespace std::chrono_literals;

// The application as the hotkeys see it, with takes that only flip the recording flag
// and say what happened.
struct Rig {
  std::shared_ptr<dictation::TakeState> state =
      std::make_shared<dictation::TakeState>(base::AppSettings{}, nullptr, nullptr);
  std::shared_ptr<testkit::events::RecordingEmitter> events = std::make_shared<testkit::events::RecordingEmitter>();
  std::shared_ptr<dictation::take::TakeEnv> env = std::make_shared<dictation::take::TakeEnv>();
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Service> svc;

  explicit Rig(std::shared_ptr<platform::GlobalShortcuts> shortcuts = nullptr) {
    env->emitter = events;
    Context ctx;
    ctx.state = state;
    ctx.take = env;
    ctx.shortcuts = std::move(shortcuts);
    ctx.actions.start_recording = [st = state, l = log] {
      st->is_recording.set(true);
      l->push_back("start");
    };
    ctx.actions.stop_take = [st = state, l = log] {
      st->is_recording.set(false);
      l->push_back("stop");
    };
    svc = Service::create(std::move(ctx));
  }
  void chord(const hotkey_table::Chord& c, bool pressed) {
    svc->on_chord(key_chord_of(c), pressed ? platform::ChordState::Pressed : platform::ChordState::Released);
    ASSERT_TRUE(svc->drain());
  }
  void step(ptt::Step s) {
    svc->on_step(s);
    ASSERT_TRUE(svc->drain());
  }
};

const hotkey_table::Chord kDictate = hotkey_table::default_chord(hotkey_table::BindingAction::DictateToggle).chord;

TEST(HotkeyService, DictateChordTappedTogglesAndHeldIsHoldToTalk) {
  for (int attempt = 1;; ++attempt) {
    Rig rig;  // tapped: the release keeps the take; the next press stops it
    const auto pressed = std::chrono::steady_clock::now();
    rig.chord(kDictate, true);
    rig.chord(kDictate, false);
    // A busy machine may hold this thread up past the hold delay between the two edges,
    // which makes them a hold: tap again.
    if (std::chrono::steady_clock::now() - pressed >= std::chrono::milliseconds(ptt::kHoldMs) && attempt < 20) continue;
    EXPECT_TRUE(rig.state->is_recording.get());
    rig.chord(kDictate, true);
    rig.chord(kDictate, false);
    EXPECT_EQ(*rig.log, (std::vector<std::string>{"start", "stop"}));
    break;
  }
  {
    Rig rig;  // held past 280 ms: the release stops it
    rig.chord(kDictate, true);
    std::this_thread::sleep_for(300ms);
    rig.chord(kDictate, false);
    EXPECT_EQ(*rig.log, (std::vector<std::string>{"start", "stop"}));
    EXPECT_FALSE(rig.state->is_recording.get());
  }
}

TEST(HotkeyService, AChordPressStopsAnFnTakeAndFnNeverStopsOnItsPress) {
  {
    Rig rig;
    rig.step(ptt::Step::Start);
    rig.chord(kDictate, true);
    EXPECT_EQ(*rig.log, (std::vector<std::string>{"start", "stop"}));
    std::this_thread::sleep_for(300ms);
    rig.chord(kDictate, false);  // its release does nothing
    rig.step(ptt::Step::Stop);   // nor does the fn release after it
    EXPECT_EQ(rig.log->size(), 2u);
  }
  {
    Rig rig;  // a chord take; fn held past the delay is ignored, its release stops the take
    rig.chord(kDictate, true);
    rig.step(ptt::Step::Start);
    EXPECT_EQ(*rig.log, std::vector<std::string>{"start"});
    rig.step(ptt::Step::Stop);
    EXPECT_EQ(*rig.log, (std::vector<std::string>{"start", "stop"}));
  }
}

TEST(HotkeyService, HandsFreeStepsLatchBeforeTheTakeAndInterruptCancels) {
  Rig rig;
  int cancels = 0;
  // Steps run in order on the pump: the latch is set before the take starts.
  rig.step(ptt::Step::HandsFreeOn);
  EXPECT_TRUE(rig.state->hands_free.get());
  rig.step(ptt::Step::Start);
  rig.step(ptt::Step::HandsFreeOff);
  EXPECT_FALSE(rig.state->hands_free.get());
  rig.step(ptt::Step::Stop);
  EXPECT_EQ(*rig.log, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(rig.events->named("status").size(), 2u);
  // Without a cancel hook the interrupt still clears the latch.
  rig.state->hands_free.set(true);
  rig.step(ptt::Step::Interrupted);
  EXPECT_FALSE(rig.state->hands_free.get());
  EXPECT_EQ(cancels, 0);
  rig.step(ptt::Step::FnWithoutModifierHint);
  EXPECT_EQ(rig.events->named("ptt_hint"), std::vector<nlohmann::json>{"Hold Right Ctrl — Right Ctrl alone does nothing"});
}

// With a main-thread facility the pump only hands jobs over: none runs on the pump,
// and the main thread runs them one at a time in the order the chords came.
TEST(HotkeyService, ChordJobsAndFnStepsRunOnTheMainThreadInArrivalOrder) {
  std::mutex mu;
  std::deque<std::function<void()>> main_queue;
  auto state = std::make_shared<dictation::TakeState>(base::AppSettings{}, nullptr, nullptr);
  auto env = std::make_shared<dictation::take::TakeEnv>();
  env->emitter = std::make_shared<testkit::events::RecordingEmitter>();
  std::vector<std::pair<std::string, std::thread::id>> ran;
  Context ctx;
  ctx.state = state;
  ctx.take = env;
  ctx.post_main = [&](std::function<void()> task) {
    std::lock_guard lk(mu);
    main_queue.push_back(std::move(task));
  };
  ctx.actions.start_recording = [&] {
    state->is_recording.set(true);
    ran.emplace_back("start", std::this_thread::get_id());
  };
  ctx.actions.stop_take = [&] {
    state->is_recording.set(false);
    ran.emplace_back("stop", std::this_thread::get_id());
  };
  ctx.actions.open_scratchpad = [&]() -> std::expected<void, std::string> {
    ran.emplace_back("scratchpad", std::this_thread::get_id());
    return {};
  };
  auto svc = Service::create(std::move(ctx));
  ASSERT_NE(svc, nullptr);

  svc->on_chord(key_chord_of(kDictate), platform::ChordState::Pressed);
  svc->on_chord(key_chord_of(hotkey_table::default_chord(hotkey_table::BindingAction::OpenScratchpad).chord),
                platform::ChordState::Pressed);
  svc->on_step(ptt::Step::Stop);
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lk(mu);
    return main_queue.size() == 3;
  }));
  EXPECT_TRUE(ran.empty()) << "the pump ran a job itself";
  EXPECT_FALSE(svc->drain(std::chrono::milliseconds(50))) << "handed over is not done";
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lk(mu);
      if (main_queue.empty()) break;
      task = std::move(main_queue.front());
      main_queue.pop_front();
    }
    task();
  }
  const auto here = std::this_thread::get_id();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], std::pair(std::string("start"), here));
  EXPECT_EQ(ran[1], std::pair(std::string("scratchpad"), here));
  EXPECT_EQ(ran[2], std::pair(std::string("stop"), here));
  EXPECT_TRUE(svc->drain(std::chrono::milliseconds(50)));
}

TEST(HotkeyService, RouteByChordAndEdge) {
  using shortcut_defer::ShortcutJob;
  using K = ShortcutJob::Kind;
  const auto dictate = hotkeys::active_dictate();
  bool keep = false;
  auto keep_fn = [&] { return keep; };
  auto route = [&](hotkey_table::Chord c, bool pressed) { return shortcut_defer::route(c, pressed, dictate, keep_fn); };
  const hotkey_table::Chord meeting{{true, false, false, true}, "KeyM"}, esc{{}, "Escape"},
      paste{{true, false, false, true}, "KeyV"}, legacy{{false, false, true, true}, "KeyV"},
      copy{{true, false, false, true}, "KeyC"};
  EXPECT_EQ(route(dictate.chord, false), (ShortcutJob{K::Take, HotkeyEdge::Release}));
  EXPECT_EQ(route(meeting, true), ShortcutJob{K::MeetingToggle});
  EXPECT_EQ(route(meeting, false), std::nullopt);
  EXPECT_EQ(route(esc, true), ShortcutJob{K::Cancel});
  EXPECT_EQ(route(paste, true), ShortcutJob{K::PasteLast});
  EXPECT_EQ(route(copy, true), ShortcutJob{K::CopyLast});
  EXPECT_EQ(route(copy, false), std::nullopt);
  EXPECT_EQ(route(legacy, true), std::nullopt);
  keep = true;
  EXPECT_EQ(route(legacy, true), (ShortcutJob{K::Take, HotkeyEdge::Press}));
  EXPECT_EQ(ShortcutJob(K::Take, HotkeyEdge::Release).debug_text(), "Take(Release)");
}

// ---- the X11 facility under another client's grabs ----

struct OtherClient {
  Display* dpy = XOpenDisplay(nullptr);
  void grab(unsigned mods, KeySym sym) {
    XGrabKey(dpy, XKeysymToKeycode(dpy, sym), mods, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
  }
  ~OtherClient() {
    if (dpy) XCloseDisplay(dpy);
  }
};

TEST(HotkeyServiceX11, ChordsHeldByAnotherClientAreRefusedAtRebindAndConflictAtLaunch) {
  platform::test_support::shared_display();
  OtherClient other;
  ASSERT_NE(other.dpy, nullptr);
  other.grab(ControlMask | Mod1Mask, XK_k);
  other.grab(ControlMask | Mod4Mask, XK_h);
  auto shortcuts = platform::make_x11_global_shortcuts([](std::function<void()> task) { task(); });
  ASSERT_NE(shortcuts, nullptr);
  hotkeys::reset_for_tests();
  Rig rig(shortcuts);

  const hotkey_table::Chord ctrl_alt_k{{true, true, false, false}, "KeyK"};
  EXPECT_EQ(shortcuts->probe(key_chord_of(ctrl_alt_k)),
            "another app or the desktop already uses it (the X server refused the key grab)");
  EXPECT_EQ(shortcuts->probe(key_chord_of(kDictate)), std::nullopt);

  // Launch: the dictate toggle and the free chords register; Ctrl+Super+H is a conflict.
  rig.svc->arm_at_launch();
  EXPECT_EQ(rig.events->named("status").size(), 1u);
  EXPECT_EQ(hotkeys::status().carbon, hotkeys::CarbonStatus::registered());
  EXPECT_TRUE(shortcuts->is_registered(key_chord_of(kDictate)));
  const auto report = rig.svc->bindings_report();
  const auto& rows = report["rows"];
  EXPECT_EQ(rows[5]["action"], "hands_free_toggle");
  EXPECT_EQ(rows[5]["status"]["state"], "conflict");
  EXPECT_EQ(rows[5]["liveKey"], nullptr);
  EXPECT_EQ(rows[6]["chip"], "Works");
  EXPECT_EQ(rows[7]["chip"], "Works");
  EXPECT_EQ(rows[6]["liveKey"], "Ctrl+Super+C");

  // Moving the dictate toggle to Ctrl+Alt+K: refused, the old chord kept. (The settings
  // save that asks for it is the application's; its tests cover what the person sees.)
  const auto moved = hotkeys::rebind_and_activate(rig.svc->registrar(), ctrl_alt_k, "Ctrl+Alt+K", rig.svc->sink());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            "Ctrl+Alt+K could not be registered (another app or the desktop already uses it (the X server refused the "
            "key grab)) — kept Ctrl+Alt+Super+Space");
  EXPECT_EQ(hotkeys::active_dictate().label, "Ctrl+Alt+Super+Space");
  EXPECT_TRUE(shortcuts->is_registered(key_chord_of(kDictate)));
}

}  // namespace
}  // namespace hotkeys::hotkey_service
