// The hold key chosen by the person: the built program on a virtual X display, its
// Shortcut tab's "Set hold key" clicked, F9 pressed on the X server's keyboard (XTest);
// then the program as it starts every day, F9 held over recorded speech on a private
// PulseAudio server's microphone.
// The take records, is decoded, and lands in a GTK entry in front; Right Ctrl, the key
// it replaced, starts nothing any more.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>

#include "platform/xvfb_display_testutil.h"
#include "tests/dictation_e2e_testutil.h"
#include "tests/real_speech/word_error_rate.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/script_hook_client.h"
#include "tests/testkit/testkit.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::eventually;
using namespace testkit::dictation_e2e;

const char* kExe = MURMEL_EXE;

struct Scratch {
  testkit::TempDir home;
  fs::path root = home / "root";
  Scratch() {
    seed_root(root, home / "catalog.json");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
  }
  std::string log() const { return testkit::read_text(root / "logs" / "murmel.log"); }
  std::map<std::string, std::string> env(const testkit::PulseServer& server) const {
    auto env = x11_program_env(home.path(), root, platform::test_support::shared_display().name());
    env["MURMEL_FN_KEYSYM"] = "\x01";  // no override: the key is the one chosen in Settings
    env["PULSE_SERVER"] = server.address();
    return env;
  }
};

json run_script(const fs::path& root, const std::string& window, const std::string& script) {
  return testkit::run_page_script(root, window, script);
}

// The X server's keyboard, as a person's: keys go to the window with the input focus.
// A window that goes between listing and asking about it is no error here (Xlib's own
// handler would end the test program).
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

struct Keyboard {
  Display* d = XOpenDisplay(platform::test_support::shared_display().name().c_str());
  XErrorHandler previous = XSetErrorHandler(ignore_x_error);
  ~Keyboard() {
    if (d) XCloseDisplay(d);
    XSetErrorHandler(previous);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
    XSync(d, False);
  }
  // Gives the input focus to the mapped top-level window titled `title`; false when
  // there is none (no window manager runs here to do it).
  bool focus(const std::string& title) {
    ::Window root = 0, parent = 0;
    ::Window* kids = nullptr;
    unsigned int n = 0;
    bool done = false;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return false;
    for (unsigned int i = 0; i < n && !done; ++i) {
      XWindowAttributes a{};
      char* name = nullptr;
      if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && XFetchName(d, kids[i], &name) && name) {
        if (title == name) {
          XSetInputFocus(d, kids[i], RevertToParent, CurrentTime);
          XSync(d, False);
          done = true;
        }
        XFree(name);
      }
    }
    if (kids) XFree(kids);
    return done;
  }
};

TEST(HoldKeyE2E, F9ChosenInSettingsByAKeyPressHoldsATakeThatRecordsAndLandsOnX11) {
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(fs::exists(kModel) && fs::exists(kJfk)) << "run scripts/deps.sh: the model or the recording is missing";
  testkit::dictation_e2e::DeskMicrophone desk;
  ASSERT_EQ(desk.trouble(), "");
  testkit::PulseServer& server = desk.server;
  testkit::PipeSource& mic = desk.mic;
  auto padded = testkit::dictation_e2e::jfk_with_pauses();
  ASSERT_TRUE(padded) << padded.error();
  const std::vector<float>& speech = *padded;

  Scratch s;
  Keyboard keys;
  ASSERT_NE(keys.d, nullptr);
  // A smoke run, whose pages answer the test's clicks (it holds no keys of its own).
  auto settings_run =
      std::make_unique<testkit::Child>(std::vector<std::string>{kExe, "--smoke"}, s.env(server), s.home.path());

  // Settings → Shortcut → Set hold key, as the person clicks them.
  const std::string open_capture =
      "(() => { document.querySelector('[data-nav=\"settings\"]')?.click();"
      " const tab = [...document.querySelectorAll('[role=\"tab\"]')].find((b) => b.textContent.trim() === 'Shortcut');"
      " tab?.click();"
      " const button = document.querySelector('[data-settings-pane=\"shortcut\"] .settings-inline button');"
      " if (!button) return 'no button';"
      " if (button.getAttribute('aria-pressed') !== 'true') button.click();"
      " return button.textContent; })()";
  ASSERT_TRUE(
      eventually([&] { return run_script(s.root, "main", open_capture) == "Listening… press the key to hold"; }, 90))
      << run_script(s.root, "main", open_capture) << "\n"
      << settings_run->err();
  // The key press reaches the page through the X server, to the window with the focus.
  ASSERT_TRUE(keys.focus("Murmel")) << "no main window titled Murmel";
  keys.key(XK_F9, true);
  keys.key(XK_F9, false);
  ASSERT_TRUE(eventually([&] { return s.log().find("hold key → F9") != std::string::npos; }, 30)) << s.log();
  const std::string hint = "document.querySelector('[data-settings-pane=\"shortcut\"] p.muted')?.textContent ?? null";
  EXPECT_TRUE(eventually([&] { return run_script(s.root, "main", hint) == "Hold key set — hold F9 to talk."; }, 30))
      << run_script(s.root, "main", hint);
  const auto saved = json::parse(testkit::read_text(s.root / "settings.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved.value("holdKey", ""), "F9");
  EXPECT_EQ(saved.value("pttBinding", ""), "fn");
  settings_run->send(SIGTERM);
  EXPECT_EQ(settings_run->wait(30).exit_code, 0);

  // The program as it runs every day, with the key chosen.
  testkit::Child app({kExe}, s.env(server), s.home.path());
  ASSERT_TRUE(eventually([&] { return s.log().find("hotkeys: PTT key tap → ") != std::string::npos; }, 60))
      << s.log() << app.err();
  EXPECT_NE(s.log().find("push-to-talk key: F9"), std::string::npos) << s.log();

  // The application in front: a GTK entry, which takes the focus as a click would.
  const fs::path entry_out = s.home / "entry";
  fs::create_directories(entry_out);
  testkit::Child entry(std::vector<std::string>{GTK_ENTRY_FIXTURE, "empty"}, {{"NO_AT_BRIDGE", "1"}}, entry_out);
  ASSERT_TRUE(eventually([&] { return printed_ready(entry_out); }, 30)) << entry.err();

  // The key it replaced starts nothing now.
  keys.key(XK_Control_R, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  keys.key(XK_Control_R, false);
  EXPECT_EQ(s.log().find("capture armed: "), std::string::npos) << s.log();

  keys.key(XK_F9, true);
  const bool armed = eventually([&] { return s.log().find("capture armed: ") != std::string::npos; }, 30);
  if (armed) {
    mic.play(speech);
    eventually([&] { return mic.done(); }, 60);
  }
  keys.key(XK_F9, false);
  ASSERT_TRUE(armed) << s.log();
  ASSERT_TRUE(eventually([&] { return s.log().find("insert path=") != std::string::npos; }, 120)) << s.log();
  // The take's row is written once its paste is done, just after the paste's log line.
  ASSERT_TRUE(eventually([&] { return history_rows(s.root).size() == 1; }, 30)) << s.log();
  const auto rows = history_rows(s.root);
  testkit::speech_test::WerTally tally;
  tally.add(kJfkText, rows.at(0).raw_text);
  std::printf("  heard: %s\n", rows.at(0).raw_text.c_str());
  EXPECT_LE(tally.rate(), 0.15) << rows.at(0).raw_text << "\n" << s.log();
  // Pasted into the entry in front, not left on a copy card.
  EXPECT_EQ(s.log().find("insert path=CopyCard"), std::string::npos) << s.log();

  entry.send(SIGTERM);
  entry.wait(10);
  app.send(SIGTERM);
  EXPECT_EQ(app.wait(30).exit_code, 0);
}

}  // namespace
