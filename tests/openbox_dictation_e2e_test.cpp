// The built program on an X display run by openbox, as a new user starts it from a
// shell: a session bus with no accessibility bus on it, a private PulseAudio server
// whose default source is a pipe playing recorded speech, the carried Moonshine tiny
// model, and Right Ctrl held with XTest. Each take goes to the window openbox gives the
// focus to: a zenity entry, a GTK editor and an xterm, whose text is read back from the
// program itself; and a take into a window that reads no clipboard names why it was not
// typed, in the log and on the copy card.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "audio/wav.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/dictation_e2e_testutil.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/session_bus.h"
#include "tests/testkit/testkit.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using testkit::eventually;
using namespace testkit::dictation_e2e;

const char* kExe = MURMEL_EXE;

std::string log_of(const fs::path& root) { return testkit::read_text(root / "logs" / "murmel.log"); }

// The lines of the log from byte `from` on.
std::string log_since(const fs::path& root, std::size_t from) {
  const auto log = log_of(root);
  return from < log.size() ? log.substr(from) : std::string();
}

bool installed(const char* program) {
  return testkit::run_process({"/bin/sh", "-c", std::string("command -v ") + program}).exit_code == 0;
}

// The test's X display as the test drives it: the keys, and the active window's class.
struct Screen {
  Display* d = XOpenDisplay(platform::test_support::shared_display().name().c_str());
  ~Screen() {
    if (d) XCloseDisplay(d);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
    XSync(d, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  // The WM_CLASS class of the window the window manager made active, or "".
  std::string active_class() {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    const Atom prop = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    std::string out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1) {
      const Window w = *reinterpret_cast<unsigned long*>(data);
      XClassHint hint{};
      auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
      if (w && XGetClassHint(d, w, &hint)) {
        if (hint.res_class) out = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      XSync(d, False);
      XSetErrorHandler(old);
    }
    if (data) XFree(data);
    return out;
  }
  bool window_manager_running() {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    const bool yes = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                                        &after, &data) == Success &&
                     data && n == 1;
    if (data) XFree(data);
    return yes;
  }
};

struct Session {
  testkit::TempDir home;
  fs::path root = home / "root";
  testkit::SessionBus bus{home.path()};
  testkit::PulseServer server{false};
  std::unique_ptr<testkit::PipeSource> mic;
  std::unique_ptr<testkit::Child> wm, app;
  std::string missing;

  Session() {
    for (const char* p : {"openbox", "zenity", "xterm"})
      if (!installed(p)) missing += std::string(missing.empty() ? "" : ", ") + p + " is not installed";
    if (!testkit::PulseServer::installed()) missing = "no PulseAudio server installed";
    if (!missing.empty()) return;
    seed_root(root, home / "catalog.json");
    // Only the services in an empty folder: the bus activates no accessibility bus.
    fs::create_directories(home / "no-services");
    bus.start(home / "no-services");
    mic = std::make_unique<testkit::PipeSource>(server, "desk_mic");
  }

  // A folder for one program's output.
  fs::path place(const std::string& name) const {
    const auto dir = home / ("out-" + name);
    fs::create_directories(dir);
    return dir;
  }

  // What a shell in this session hands the programs it starts.
  std::map<std::string, std::string> env() const {
    auto e = bus.env();
    e["DISPLAY"] = platform::test_support::shared_display().name();
    e["XDG_SESSION_TYPE"] = "x11";
    e["XDG_CURRENT_DESKTOP"] = "\x01";
    e["WAYLAND_DISPLAY"] = "\x01";
    e["AT_SPI_BUS_ADDRESS"] = "\x01";
    e["PULSE_SERVER"] = server.address();
    return e;
  }
  std::map<std::string, std::string> app_env() const {
    auto e = env();
    e["MURMEL_LOG"] = "info";
    e["MURMEL_DATA_DIR"] = root.string();
    e["MURMEL_TEST_CATALOG"] = (home / "catalog.json").string();
    e["MURMEL_FN_KEYSYM"] = "Control_R";
    e["OMP_WAIT_POLICY"] = "passive";
    return e;
  }
};

// One take: Right Ctrl held while the recording plays, released after it; the log of the
// take once it is delivered and kept.
std::string take(Session& s, Screen& screen, const std::vector<float>& speech) {
  const std::size_t from = log_of(s.root).size();
  const std::size_t rows = history_rows(s.root).size();
  screen.key(XK_Control_R, true);
  const bool armed = eventually([&] { return count_of(log_since(s.root, from), "capture armed: ") > 0; }, 30);
  if (armed) {
    s.mic->play(speech);
    eventually([&] { return s.mic->done(); }, 60);
  }
  screen.key(XK_Control_R, false);
  EXPECT_TRUE(armed) << log_since(s.root, from);
  EXPECT_TRUE(eventually([&] { return count_of(log_since(s.root, from), "latency hold_clipboard_ms=") > 0; }, 120))
      << log_since(s.root, from);
  // The history row is written just after the latency line.
  EXPECT_TRUE(eventually([&] { return history_rows(s.root).size() > rows; }, 30)) << log_since(s.root, from);
  return log_since(s.root, from);
}

std::string newest_text(const Session& s) {
  const auto rows = history_rows(s.root);
  return rows.empty() ? std::string() : rows.front().text;
}

TEST(OpenboxDictationE2E, HeldRightControlPastesIntoAZenityEntryAGtkEditorAndAnXterm) {
  Session s;
  if (!s.missing.empty()) GTEST_SKIP() << s.missing;
  ASSERT_TRUE(fs::exists(kModel) && fs::exists(kJfk)) << "run scripts/deps.sh: the model or the recording is missing";
  ASSERT_TRUE(s.server.up()) << s.server.log();
  ASSERT_TRUE(s.mic->up()) << s.server.log();
  ASSERT_TRUE(s.server.set_default_source("desk_mic"));
  auto jfk = audio::record::read_wav_16k_mono(kJfk);
  ASSERT_TRUE(jfk) << jfk.error();
  const auto speech = with_pauses(*jfk);

  Screen screen;
  ASSERT_NE(screen.d, nullptr);
  s.wm = std::make_unique<testkit::Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, s.env(),
                                          s.place("openbox"));
  ASSERT_TRUE(eventually([&] { return screen.window_manager_running(); }, 30)) << s.wm->err();
  s.app = std::make_unique<testkit::Child>(std::vector<std::string>{kExe}, s.app_env(), s.home.path());
  ASSERT_TRUE(eventually([&] { return count_of(log_of(s.root), "hotkeys: PTT key tap → ") > 0; }, 60))
      << s.app->err();

  struct Target {
    std::string name;
    std::vector<std::string> argv;
    std::string window_class;
    // Reads back what the window holds once the take was delivered.
    std::function<std::string(testkit::Child&)> read_back;
  };
  const auto editor_file = s.home / "editor.txt";
  const auto xterm_file = s.home / "xterm.txt";
  const std::vector<Target> targets = {
      {"zenity entry",
       {"/usr/bin/zenity", "--entry", "--title=Dictation", "--text=Say something"},
       "Zenity",
       [&](testkit::Child& c) {
         // OK prints the entry's text.
         screen.tap(XK_Return);
         auto r = c.wait(30);
         auto out = r.out;
         while (!out.empty() && out.back() == '\n') out.pop_back();
         return out;
       }},
      {"GTK editor",
       {TEXT_VIEW_FIXTURE, editor_file.string()},
       "Murmel_text_view_fixture",
       [&](testkit::Child&) { return testkit::read_text(editor_file); }},
      {"xterm",
       {"/usr/bin/xterm", "-e", "sh", "-c", "IFS= read -r line; printf %s \"$line\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
        xterm_file.string()},
       "XTerm",
       [&](testkit::Child& c) {
         screen.tap(XK_Return);
         eventually([&] { return fs::exists(xterm_file); }, 30);
         c.wait(30);
         return testkit::read_text(xterm_file);
       }},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    testkit::Child window(t.argv, s.env(), s.place(t.name));
    ASSERT_TRUE(eventually([&] { return screen.active_class() == t.window_class; }, 30))
        << "active: " << screen.active_class() << "\n" << window.err();
    if (t.name == "GTK editor") {
      ASSERT_TRUE(eventually([&] { return testkit::read_text(editor_file) == "ready"; }, 30));
    }
    const auto log = take(s, screen, speech);
    const auto text = newest_text(s);
    ASSERT_FALSE(text.empty()) << log;
    EXPECT_NE(log.find("pasted=true"), std::string::npos) << log;
    // The editor writes its text out on each change; the others give it up once asked.
    std::string got;
    if (t.name == "GTK editor")
      eventually([&] { return (got = t.read_back(window)) == text; }, 30);
    else
      got = t.read_back(window);
    EXPECT_EQ(got, text) << log;
    for (const char* line : {"capture armed: ", "latency hold_clipboard_ms="})
      if (const auto at = log.find(line); at != std::string::npos)
        std::printf("  %s: %s\n", t.name.c_str(), log.substr(at, log.find('\n', at) - at).c_str());
    window.send(SIGTERM);
    window.wait(30);
  }

  // A dialog with only a button reads no clipboard: the take ends on the copy card, and
  // the log and the card say why.
  {
    testkit::Child dialog(std::vector<std::string>{"/usr/bin/zenity", "--info", "--text=Nothing to type into"}, s.env(),
                          s.place("dialog"));
    ASSERT_TRUE(eventually([&] { return screen.active_class() == "Zenity"; }, 30));
    const auto log = take(s, screen, speech);
    EXPECT_NE(log.find("pasted=false"), std::string::npos) << log;
    EXPECT_NE(log.find("paste not confirmed: no app read the clipboard"), std::string::npos) << log;
    EXPECT_NE(log.find("copy card shown reason=no_receipt detail=no app read the clipboard"), std::string::npos)
        << log;
    dialog.send(SIGTERM);
    dialog.wait(30);
  }

  s.app->send(SIGTERM);
  EXPECT_EQ(s.app->wait(30).exit_code, 0);
  s.wm->send(SIGTERM);
  s.wm->wait(30);
}

}  // namespace
