// A dictation take from the key press to the delivered text, on a scripted microphone
// playing real recorded speech, with the transcription service running a scripted
// engine, and the text delivered either to a scripted delivery or through the routing
// start-up wires, over a desktop of fakes or a real X display with a GTK program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "app/wiring/delivery_wiring.h"
#include "app/wiring/hotkey_wiring.h"
#include "audio/capture_worker.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "delivery/fake_desktop.h"
#include "delivery/focus.h"
#include "dictation/app_status.h"
#include "dictation/take_edges.h"
#include "dictation/take_rig.h"
#include "hotkeys/hotkeys.h"
#include "hotkeys/ptt_tap.h"
#include "hotkeys/service/hotkey_service.h"
#include "platform/accessibility.h"
#include "platform/desktop_entries.h"
#include "platform/event_tap.h"
#include "platform/fake_audio_input.h"
#include "platform/fake_event_tap.h"
#include "platform/fake_privacy_probes.h"
#include "platform/pasteboard.h"
#include "platform/xvfb_display_testutil.h"
#include "storage/failed_takes.h"
#include "storage/history.h"
#include "tests/testkit/testkit.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using dictation::take::MicAuth;
using dictation::take::testing::FakeMic;
using dictation::take::testing::TakeRig;
using testkit::eventually;
using transcription::FakeReply;

std::vector<float> spoken(const testkit::TempDir& dir, const std::string& sentence) {
  auto wav = dir / "speech.wav";
  auto r = testkit::run_process({"/usr/bin/espeak-ng", "-w", wav.string(), sentence});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto samples = audio::record::read_wav_16k_mono(wav);
  EXPECT_TRUE(samples.has_value()) << samples.error();
  return samples.value_or(std::vector<float>{});
}

// Half a second of silence, then the speech: what the microphone plays.
std::vector<float> after_silence(const std::vector<float>& speech) {
  std::vector<float> script(8000, 0.0f);
  script.insert(script.end(), speech.begin(), speech.end());
  return script;
}

// Seconds of what the microphone plays: the leading silence, then the speech.
double script_seconds(std::size_t speech_samples) { return static_cast<double>(8000 + speech_samples) / 16000.0; }

// A held-key take: pressed, the whole speech played, released, decoded and delivered.
void play_take(TakeRig& rig, std::size_t speech_samples) {
  dictation::take::start_recording(rig.app(), rig.state);
  ASSERT_TRUE(rig.state->is_recording.get());
  ASSERT_TRUE(rig.wait_heard(script_seconds(speech_samples))) << "the take never heard the whole speech";
  dictation::take::stop_and_transcribe(rig.app(), rig.state);
  ASSERT_TRUE(rig.wait_idle());
}

// The stop edge reads the application dictated into from the fake desktop, as text
// delivery's readers do on a real one; a later test must not see this desktop.
struct FocusProbeOn {
  explicit FocusProbeOn(delivery::focus::Sources s) {
    audio::record::install_focus_probe(
        {[s] { return delivery::focus::frontmost_app_name(s); },
         [s] { return delivery::focus::frontmost_bundle_id(s); },
         [s](const std::optional<std::string>& b) { return delivery::focus::read_ax_context(s, b); }});
  }
  ~FocusProbeOn() { audio::record::install_focus_probe({}); }
  FocusProbeOn(const FocusProbeOn&) = delete;
  FocusProbeOn& operator=(const FocusProbeOn&) = delete;
};

std::string status_message(const nlohmann::json& status) { return status.at("message").get<std::string>(); }

TEST(DictationE2E, SpokenTakeIsDeliveredAndStoredAsDecoded) {
  testkit::TempDir speech_dir;
  auto speech = spoken(speech_dir, "Please send the report before noon.");
  ASSERT_FALSE(speech.empty());
  FakeMic mic(after_silence(speech));
  TakeRig rig;
  rig.script->push(FakeReply::ok("please send the report before noon"));

  ASSERT_NO_FATAL_FAILURE(play_take(rig, speech.size()));

  auto rows = storage::db::list_transcripts_page(*rig.db, 10, std::nullopt, std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw_text, "please send the report before noon");
  EXPECT_EQ(rig.delivery->delivered(), std::vector<std::string>{rows[0].text});
  EXPECT_EQ(rig.delivery->targets.at(0).kind, dictation::take::InsertTarget::Kind::App);
  // The engine heard the take: more than the leading silence, at most what was played.
  ASSERT_EQ(rig.script->calls(), 1u);
  EXPECT_GT(rig.script->call_log()[0].samples, 8000u);
  EXPECT_EQ(rig.event_names({"recording"}), (std::vector<std::string>{"recording", "recording"}));
  EXPECT_EQ(rig.events->named("recording"), (std::vector<nlohmann::json>{true, false}));
  EXPECT_EQ(rig.events->named("audio_level").back(), 0.0);
  EXPECT_FALSE(rig.state->busy.get());
  EXPECT_FALSE(rig.state->is_recording.get());
}

// The same take with its delivery seam filled as start-up fills it: the decoded text
// goes through the routing and the paste transaction into the focused application,
// which reads it off the clipboard on the paste chord; what the user had copied is
// back on the clipboard afterwards.
TEST(DictationE2E, SpokenTakeIsPastedIntoTheFocusedAppThroughTheRouting) {
  testkit::TempDir speech_dir;
  auto speech = spoken(speech_dir, "Please send the report before noon.");
  ASSERT_FALSE(speech.empty());
  delivery::fakes::FakeDesktop desk;
  FocusProbeOn focus_probe(desk.desktop.sources());
  FakeMic mic(after_silence(speech));
  TakeRig rig;
  app::delivery_wiring::fill_seam(
      rig.env->delivery, std::shared_ptr<delivery::paste::Desktop>(&desk.desktop, [](delivery::paste::Desktop*) {}));
  rig.script->push(FakeReply::ok("please send the report before noon"));
  ASSERT_TRUE(desk.board->write_text("what I had copied"));

  ASSERT_NO_FATAL_FAILURE(play_take(rig, speech.size()));
  desk.wait_settled();

  auto rows = storage::db::list_transcripts_page(*rig.db, 10, std::nullopt, std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw_text, "please send the report before noon");
  EXPECT_EQ(desk.app->typed, rows[0].text);
  auto done = rig.events->named("take_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (nlohmann::json{{"message", nullptr}, {"ok", true}, {"pasted", true}}));
  EXPECT_TRUE(rig.events->named("paste_failed").empty());
  EXPECT_TRUE(desk.held.empty());  // nothing was left on the copy card
  EXPECT_EQ(desk.board->contents(), "what I had copied");
}

// A press with no microphone to record from is declined at once: the pill hears why
// (the sound server's own answer), and a notification says what to do, at most every
// fifteen seconds.
TEST(DictationE2E, APressWithNoMicrophoneSaysWhyAtOnceAndNotifiesAtMostEveryFifteenSeconds) {
  const struct Case {
    MicAuth state;
    const char* word;
    const char* body;
  } cases[] = {
      {MicAuth::Denied, "denied",
       "Murmel cannot hear you. The sound server refused Murmel's connection. Check that Murmel runs as your own "
       "user and that the sound server's access cookie is readable, then try again."},
      {MicAuth::NoServer, "no_server",
       "Murmel cannot hear you. No sound server answers, so Murmel has nothing to record from. Start PipeWire's "
       "pulse server or PulseAudio (systemctl --user start pipewire-pulse, or pulseaudio --start), then try again."},
      {MicAuth::NoSource, "no_source",
       "Murmel cannot hear you. The sound server has no microphone — none is plugged in, or only the speakers' "
       "monitor is offered. Plug one in, or choose one as the input in your desktop's Sound settings (or in "
       "pavucontrol)."},
      {MicAuth::Busy, "busy",
       "Murmel cannot hear you. The microphone is busy — another program holds the device. Close that program, or "
       "choose another input in your desktop's Sound settings (or in pavucontrol), then try again."},
  };
  // Each case on a clock of its own, well past the last notice of the one before.
  long base = 1000;
  for (const auto& c : cases) {
    base += 100;
    FakeMic mic;
    TakeRig rig;
    rig.mic->store(c.state);
    rig.clock_offset_s->store(base);
    dictation::take::start_recording(rig.app(), rig.state);
    rig.clock_offset_s->store(base + 10);
    dictation::take::start_recording(rig.app(), rig.state);
    auto gate = rig.events->named("mic_permission_required");
    ASSERT_EQ(gate.size(), 2u) << c.word;
    for (const auto& g : gate) EXPECT_EQ(g, (nlohmann::json{{"prompting", false}, {"status", c.word}}));
    ASSERT_EQ(rig.notifications().size(), 1u) << c.word;
    EXPECT_EQ(rig.notifications()[0], std::make_pair(std::string("Murmel"), std::string(c.body)));
    rig.clock_offset_s->store(base + 15);
    dictation::take::start_recording(rig.app(), rig.state);
    EXPECT_EQ(rig.notifications().size(), 2u) << c.word;
    EXPECT_FALSE(rig.state->is_recording.get());
    EXPECT_TRUE(rig.events->named("status").empty());  // a refused start leaves the status alone
  }
}

TEST(DictationE2E, UndeterminedGrantAsksMacOsOncePerRun) {
  FakeMic mic;
  TakeRig rig;
  rig.mic->store(MicAuth::NotDetermined);
  int asked = 0;
  rig.env->system.request_mic_access = [&] { ++asked; };
  dictation::take::start_recording(rig.app(), rig.state);
  dictation::take::start_recording(rig.app(), rig.state);
  EXPECT_EQ(asked, 1);
  auto gate = rig.events->named("mic_permission_required");
  ASSERT_EQ(gate.size(), 2u);
  EXPECT_EQ(gate[1], (nlohmann::json{{"prompting", true}, {"status", "not_determined"}}));
  EXPECT_TRUE(rig.notifications().empty());
}

TEST(DictationE2E, CaptureThatCannotOpenSaysSoInStatusAndNotification) {
  FakeMic mic(std::nullopt, /*with_device=*/false);
  TakeRig rig;
  dictation::take::start_recording(rig.app(), rig.state);
  EXPECT_FALSE(rig.state->is_recording.get());
  auto statuses = rig.events->named("status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].at("lastErrorCode"), "mic_unavailable");
  EXPECT_EQ(statuses[0].at("lastError"),
            "Murmel could not open the microphone — check that an input device is connected.");
  ASSERT_EQ(rig.notifications().size(), 1u);
  EXPECT_EQ(rig.notifications()[0].first, "Murmel — Mic");
  EXPECT_TRUE(rig.events->named("recording").empty());
}

TEST(DictationE2E, TwoStartsAtOnceOpenOneTake) {
  FakeMic mic(std::vector<float>(16000 * 3, 0.2f));
  TakeRig rig;
  std::promise<void> go;
  auto gate = go.get_future().share();
  std::vector<std::thread> starters;
  for (int i = 0; i < 4; ++i)
    starters.emplace_back([&, gate] {
      gate.wait();
      dictation::take::start_recording(rig.app(), rig.state);
    });
  go.set_value();
  for (auto& t : starters) t.join();
  EXPECT_TRUE(rig.state->is_recording.get());
  EXPECT_EQ(rig.events->named("recording"), std::vector<nlohmann::json>{true});
  // A start while the take records does nothing at all. The engine's warm-up reports the
  // status once more when it is done, and the level meter reports on its own while the
  // take records: the comparison starts after the former and leaves the latter out.
  ASSERT_TRUE(testkit::eventually([&rig] { return rig.events->named("status").size() >= 2; }));
  const auto without_levels = [&rig] {
    auto all = rig.events->events();
    std::erase_if(all, [](const auto& e) { return e.first == "audio_level"; });
    return all;
  };
  const auto before = without_levels();
  dictation::take::start_recording(rig.app(), rig.state);
  EXPECT_EQ(without_levels(), before);
  dictation::take::stop_and_transcribe(rig.app(), rig.state);
  ASSERT_TRUE(rig.wait_idle());
}

TEST(DictationE2E, TakeWhoseThreadsCannotStartLeavesNothingSet) {
  FakeMic mic(std::vector<float>(16000 * 3, 0.2f));
  {
    TakeRig rig;
    rig.env->system.spawn_thread = [](std::function<void()>) { return false; };
    dictation::take::start_recording(rig.app(), rig.state);
    EXPECT_FALSE(rig.state->is_recording.get());
    EXPECT_FALSE(rig.state->busy.get());
    EXPECT_EQ(rig.events->named("recording"), (std::vector<nlohmann::json>{true, false}));
  }
  {
    TakeRig rig;
    std::atomic<bool> refuse{false};
    rig.env->system.spawn_thread = [&](std::function<void()> body) {
      if (refuse.load()) return false;
      std::thread(std::move(body)).detach();
      return true;
    };
    dictation::take::start_recording(rig.app(), rig.state);
    ASSERT_TRUE(rig.state->is_recording.get());
    refuse.store(true);  // the decode worker will not start
    dictation::take::stop_and_transcribe(rig.app(), rig.state);
    EXPECT_FALSE(rig.state->is_recording.get());
    EXPECT_FALSE(rig.state->busy.get());
    ASSERT_TRUE(rig.wait_idle());
  }
}

// The take-length ceiling on an injected clock: the warning once at 24 minutes, and at
// 30 minutes a latched take stops by itself and is transcribed.
TEST(DictationE2E, CeilingWarnsOnceThenStopsALatchedTake) {
  FakeMic mic(std::vector<float>(16000 * 4, 0.2f));
  TakeRig rig;
  base::logging::ScopedCapture log;
  rig.script->push(FakeReply::ok("a very long take"));
  dictation::take::start_recording(rig.app(), rig.state);
  ASSERT_TRUE(rig.state->is_recording.get());
  rig.state->hands_free.set(true);
  // The engine's warm-up reports the status once more when it is done; the warning has
  // to be the last status, so the clock moves only after that report.
  ASSERT_TRUE(eventually([&] { return rig.events->named("status").size() >= 2; }, 30));
  rig.clock_offset_s->store(1440);
  const std::string warning = "24 minutes in — Murmel stops and transcribes at 30:00.";
  ASSERT_TRUE(eventually([&] {
    auto s = rig.events->named("status");
    return !s.empty() && status_message(s.back()) == warning;
  }));
  std::this_thread::sleep_for(200ms);  // several more level ticks
  EXPECT_EQ(log.count("session ceiling: 1440s in, warning once (1800s ceiling)"), 1);
  dictation::take::stop_and_transcribe(rig.app(), rig.state);  // a key release does not end a latched take
  EXPECT_TRUE(rig.state->is_recording.get());
  rig.clock_offset_s->store(1800);
  ASSERT_TRUE(eventually([&] { return !rig.state->is_recording.get(); }));
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_FALSE(rig.state->hands_free.get());
  EXPECT_TRUE(log.contains("session ceiling: 1800s reached — stopping cleanly and transcribing"));
  EXPECT_EQ(rig.events->named("audio_level").back(), 0.0);
  EXPECT_EQ(rig.events->named("take_done").size(), 1u);  // the worker ran it to its end
}

// ---- the push-to-talk key ----

// The key held on a scripted keyboard tap while the speech plays: the listener's steps
// go through the hotkey pump to the take, which is decoded, cleaned and pasted into the
// focused application through the routing start-up wires.
TEST(DictationE2E, HeldPushToTalkKeyDeliversTheSpokenTake) {
  testkit::TempDir speech_dir;
  auto speech = spoken(speech_dir, "Send it today.");
  ASSERT_FALSE(speech.empty());
  delivery::fakes::FakeDesktop desk;
  FocusProbeOn focus_probe(desk.desktop.sources());
  FakeMic mic(after_silence(speech));
  TakeRig rig;
  auto desktop = std::shared_ptr<delivery::paste::Desktop>(&desk.desktop, [](delivery::paste::Desktop*) {});
  app::delivery_wiring::fill_seam(rig.env->delivery, desktop);
  rig.script->push(FakeReply::ok("send it today"));

  auto tap = std::make_shared<platform::FakeEventTap>();
  hotkeys::ptt::install_event_tap(tap);
  hotkeys::hotkey_service::Context ctx;
  ctx.state = rig.state;
  ctx.take = rig.env;
  auto svc = hotkeys::hotkey_service::Service::create(ctx);
  ASSERT_NE(svc, nullptr);
  app::hotkey_wiring::attach_take(*svc, rig.env, desktop, rig.db);
  ASSERT_TRUE(svc->tap_source().install());
  ASSERT_TRUE(tap->wait_running());

  tap->flags(hotkeys::ptt::kFlagFn | hotkeys::ptt::kFlagControl);
  ASSERT_TRUE(eventually([&] { return rig.state->is_recording.get(); }, 30));
  // Released once the take has heard the speech; a busy machine's microphone lags.
  ASSERT_TRUE(rig.wait_heard(script_seconds(speech.size()))) << "the take never heard the whole speech";
  tap->flags(0);
  ASSERT_TRUE(eventually([&] { return !rig.state->is_recording.get(); }, 30));
  // Between the end of the recording and the decode marking itself busy the rig looks
  // idle, so wait for the take's last event first.
  ASSERT_TRUE(eventually([&] { return !rig.events->named("take_done").empty(); }, 30));
  ASSERT_TRUE(rig.wait_idle());
  desk.wait_settled();
  tap->stop();

  auto rows = storage::db::list_transcripts_page(*rig.db, 10, std::nullopt, std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw_text, "send it today");
  EXPECT_EQ(desk.app->typed, rows[0].text);
  auto done = rig.events->named("take_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (nlohmann::json{{"message", nullptr}, {"ok", true}, {"pasted", true}}));
  ASSERT_EQ(rig.script->calls(), 1u);
  EXPECT_GT(rig.script->call_log()[0].samples, 8000u);
}

// ---- the application in front on a real X display ----

// A window on the test's X display with a class and a title, announced as the active
// window the way a window manager announces it.
struct ActiveWindow {
  Display* d = XOpenDisplay(nullptr);
  ::Window w = 0;
  ActiveWindow(const char* instance, const char* wm_class, const std::string& title) {
    if (!d) return;
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(wm_class)};
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, title.c_str());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XMapWindow(d, w);
    const unsigned long id = w;
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&id), 1);
    XSync(d, False);
  }
  ~ActiveWindow() {
    if (!d) return;
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
    XDestroyWindow(d, w);
    XCloseDisplay(d);
  }
  ActiveWindow(const ActiveWindow&) = delete;
  ActiveWindow& operator=(const ActiveWindow&) = delete;
};

// Whether any file under `root` holds `needle`.
bool some_file_holds(const std::filesystem::path& root, const std::string& needle) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && testkit::read_text(e.path()).find(needle) != std::string::npos) return true;
  return false;
}

// A terminal whose title reads like mail: the take follows the window's class (Code
// mode) and keeps the application's name, in history and in a failed take alike; the
// title is kept nowhere.
TEST(DictationE2E, TerminalWindowClassGivesCodeModeAndItsTitleIsStoredNowhere) {
  try {
    platform::test_support::shared_display();
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  const std::string secret = "Re: salary review for Dana";
  ActiveWindow terminal("xterm", "XTerm", "~/mail \u2014 " + secret);
  ASSERT_NE(terminal.d, nullptr);
  // The desktop entry's name where one is installed for the class, else the class.
  const std::string app =
      platform::DesktopEntries(platform::application_dirs()).name_for("XTerm", "xterm").value_or("XTerm");
  delivery::paste::Desktop desk;
  desk.front = platform::make_x11_frontmost();
  FocusProbeOn focus_probe(desk.sources());
  testkit::TempDir speech_dir;
  auto speech = spoken(speech_dir, "Git status.");
  ASSERT_FALSE(speech.empty());

  {
    FakeMic mic(after_silence(speech));
    TakeRig rig;
    base::logging::ScopedCapture logs;
    rig.script->push(FakeReply::ok("git status"));
    ASSERT_NO_FATAL_FAILURE(play_take(rig, speech.size()));
    EXPECT_TRUE(logs.contains("mode=Code")) << "a terminal takes code";
    auto rows = storage::db::list_transcripts_page(*rig.db, 10, std::nullopt, std::nullopt).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source_app, app);

    rig.script->push(FakeReply::error("the engine failed"));
    ASSERT_NO_FATAL_FAILURE(play_take(rig, speech.size()));
    auto failed = storage::db::list_failed_dictations(*rig.db).value();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].source_app, app);
    EXPECT_FALSE(some_file_holds(rig.root, "salary")) << "the window's title was kept";
  }
}

// ---- the push-to-talk key on a real X display ----

// An X display, a session bus of its own (for the accessibility bus) and a GTK loop on a
// thread of its own standing in for the application's main thread, with the delivery
// desktop start-up builds over them. Set up once: GTK and the accessibility client bind
// to the display and the bus for the life of the process.
struct X11Desk {
  testkit::TempDir dir;
  std::unique_ptr<testkit::Child> bus;
  std::shared_ptr<delivery::paste::Desktop> desktop = std::make_shared<delivery::paste::Desktop>();
  std::string missing;  // why this desk cannot run, when it cannot

  X11Desk() {
    try {
      platform::test_support::shared_display();
    } catch (const std::exception& e) {
      missing = e.what();
      return;
    }
    if (!has_xinput2()) {
      missing = "the X server has no XInput2";
      return;
    }
    const auto bus_dir = dir / "bus";
    std::filesystem::create_directories(bus_dir);
    bus = std::make_unique<testkit::Child>(
        // Listening inside the test's folder: the bus is killed outright at the end, and
        // the folder takes its socket with it.
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                                 "--address=unix:tmpdir=" + bus_dir.string()},
        std::map<std::string, std::string>{}, bus_dir);
    std::string address;
    if (!eventually([&] { return !(address = first_line(bus_dir)).empty(); }, 30)) {
      missing = "no session bus";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    auto up = std::make_shared<std::promise<void>>();
    auto ready = up->get_future();
    std::thread([up] {
      gtk_init(nullptr, nullptr);
      up->set_value();
      gtk_main();
    }).detach();  // the loop serves until the program ends
    ready.wait();
    auto tx = std::make_shared<delivery::paste_tx::Context>();
    tx->board = platform::make_gtk_pasteboard();
    tx->keys = platform::make_xtest_keys();
    tx->post_main = [](std::function<void()> task) {
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(task)),
          [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
      return true;
    };
    desktop->tx = tx;
    desktop->a11y = platform::make_atspi_accessibility();
    desktop->front = platform::make_x11_frontmost();
    desktop->probes = std::make_shared<platform::FakePrivacyProbes>();
    desktop->product = [] { return std::string("Murmel"); };
  }

  static bool has_xinput2() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    int opcode = 0, event = 0, error = 0;
    const bool yes = XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error);
    XCloseDisplay(dpy);
    return yes;
  }

  static std::string first_line(const std::filesystem::path& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() != ".out") continue;
      const auto text = testkit::read_text(e.path());
      if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
    }
    return {};
  }

  // The GTK entry program, focused and announced as the active window, once it is ready.
  std::unique_ptr<testkit::Child> entry_app() {
    const auto out = dir / "entry";
    std::filesystem::create_directories(out);
    // Its accessibility socket goes in a runtime folder of the test's: without one it
    // would go in the user's cache folder, and the kill at the end leaves it there.
    const auto run = out / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    auto child = std::make_unique<testkit::Child>(
        std::vector<std::string>{GTK_ENTRY_FIXTURE, "empty"},
        std::map<std::string, std::string>{{"NO_AT_BRIDGE", "\x01"}, {"XDG_RUNTIME_DIR", run.string()}}, out);
    EXPECT_TRUE(eventually([&] { return first_line(out) == "ready"; }, 30)) << child->err();
    return child;
  }
};

X11Desk& x11_desk() {
  static X11Desk d;
  return d;
}

// The X11 listener as the push-to-talk engine's tap for one test. It is let go before
// the test ends: at the program's exit its display bookkeeping may already be gone.
struct X11ListenerInstalled {
  std::shared_ptr<platform::EventTap> tap = platform::make_x11_event_tap();
  X11ListenerInstalled() { hotkeys::ptt::install_event_tap(tap); }
  ~X11ListenerInstalled() {
    tap->stop();
    hotkeys::ptt::install_event_tap(std::make_shared<platform::FakeEventTap>());
    // The listener's thread drops its hold once its loop has returned.
    EXPECT_TRUE(eventually([&] { return tap.use_count() == 1; }, 30));
  }
  X11ListenerInstalled(const X11ListenerInstalled&) = delete;
  X11ListenerInstalled& operator=(const X11ListenerInstalled&) = delete;
};

// The real push-to-talk key held on an X display while the speech plays:
// the XInput2 listener sees it, its steps go through the hotkey pump to the take, and
// the cleaned text is pasted through the routing into a GTK entry, which holds it.
TEST(DictationE2E, HeldRightControlOnAnXDisplayPastesTheTakeIntoAGtkEntry) {
  auto& d = x11_desk();
  if (!d.missing.empty()) GTEST_SKIP() << d.missing;
  testkit::ScopedEnv ptt_key("MURMEL_FN_KEYSYM", "Control_R");
  testkit::TempDir speech_dir;
  auto speech = spoken(speech_dir, "Send it today.");
  ASSERT_FALSE(speech.empty());
  auto entry = d.entry_app();
  // The entry shows on the accessibility bus a moment after its window: the take's
  // stop edge reads it there.
  ASSERT_TRUE(eventually(
      [&] {
        auto e = d.desktop->a11y->focused(0);
        return e && delivery::focus::frontmost_bundle_id(d.desktop->sources()).has_value();
      },
      30));
  FocusProbeOn focus_probe(d.desktop->sources());
  FakeMic mic(after_silence(speech));
  TakeRig rig;
  app::delivery_wiring::fill_seam(rig.env->delivery, d.desktop);
  rig.script->push(FakeReply::ok("send it today"));

  X11ListenerInstalled listener;
  hotkeys::hotkey_service::Context ctx;
  ctx.state = rig.state;
  ctx.take = rig.env;
  auto svc = hotkeys::hotkey_service::Service::create(ctx);
  ASSERT_NE(svc, nullptr);
  app::hotkey_wiring::attach_take(*svc, rig.env, d.desktop, rig.db);
  // The listener reports itself armed once the server sends it raw key events.
  hotkeys::set_fn_tap_status({});
  ASSERT_TRUE(svc->tap_source().install());
  ASSERT_TRUE(eventually(
      [] { return hotkeys::status().fn_tap.state != hotkeys::FnTapStatus::State::NotAttempted; }, 30));
  ASSERT_EQ(hotkeys::status().fn_tap.state, hotkeys::FnTapStatus::State::ArmedNoDelivery)
      << hotkeys::status().fn_tap.text;

  Display* keyboard = XOpenDisplay(nullptr);
  ASSERT_NE(keyboard, nullptr);
  const auto key = [&](bool down) {
    XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, XK_Control_R), down ? True : False, CurrentTime);
    XSync(keyboard, False);
  };
  key(true);
  const bool recording = eventually([&] { return rig.state->is_recording.get(); }, 30);
  // Released once the take has heard the speech; a busy machine's microphone lags.
  const bool heard = recording && rig.wait_heard(script_seconds(speech.size()));
  key(false);
  XCloseDisplay(keyboard);
  ASSERT_TRUE(recording);
  ASSERT_TRUE(heard) << "the take never heard the whole speech";
  // The release stops the take on the pump; its worker then decodes and pastes.
  ASSERT_TRUE(eventually([&] { return !rig.events->named("take_done").empty(); }, 30));
  ASSERT_TRUE(rig.wait_idle());

  auto rows = storage::db::list_transcripts_page(*rig.db, 10, std::nullopt, std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw_text, "send it today");
  EXPECT_TRUE(eventually(
      [&] {
        auto e = d.desktop->a11y->focused(0);
        return e && e->value() == rows[0].text;
      },
      30));
  auto done = rig.events->named("take_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (nlohmann::json{{"message", nullptr}, {"ok", true}, {"pasted", true}}));
  ASSERT_EQ(rig.script->calls(), 1u);
  EXPECT_GT(rig.script->call_log()[0].samples, 8000u);
}

}  // namespace
