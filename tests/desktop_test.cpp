// The program on a virtual X display of the test's own: the main window shows the
// embedded page, page calls reach the dispatcher, and a smoke run's script hook lets the
// test drive the pages.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/commands_shell.h"
#include "audio/audio_testutil.h"
#include "audio/wav.h"
#include "models/catalog.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/dictation_e2e_testutil.h"
#include "tests/real_speech/word_error_rate.h"
#include "tests/testkit/eds_session.h"
#include "tests/testkit/script_hook_client.h"
#include "tests/testkit/testkit.h"
#include "ui/web_assets.h"

// After GoogleTest: the X headers define macros (None, Bool, Status) that its headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::eventually;

namespace {

const char* kExe = MURMEL_EXE;

// A window can close between being listed and being read (a starting program maps and
// drops windows of its own). Xlib's default handler ends the whole test process on such a
// request; this one lets the call report failure, so a gone window reads as gone.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

platform::test_support::XvfbDisplay& display() {
  static const bool quiet = (XSetErrorHandler(ignore_x_error), true);
  (void)quiet;
  return platform::test_support::shared_display();
}

std::map<std::string, std::string> env_for(const testkit::TempDir& home, const fs::path& root) {
  testkit::seed_vad_model(root);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  return {{"HOME", home.path().string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"XDG_DATA_HOME", (home / "xdg").string()},
          {"DISPLAY", display().name()},
          {"NO_AT_BRIDGE", "1"},
          {"MURMEL_LOG", "info"},
          {"MURMEL_DATA_DIR", root.string()}};
}

// An onboarded page downloads a speech model at once when none is ready: the catalog
// sends any request to a closed port on this machine instead of the network.
std::map<std::string, std::string> onboarded_env(const testkit::TempDir& home, const fs::path& root) {
  auto catalog = json::parse(models::shipped_catalog_text());
  catalog["hub"] = "http://127.0.0.1:9";
  catalog["mirrors"] = json::array({"http://127.0.0.1:9"});
  testkit::write_text(home / "catalog.json", catalog.dump());
  auto env = env_for(home, root);
  env["MURMEL_TEST_CATALOG"] = (home / "catalog.json").string();
  return env;
}

// One request to the script hook; "no hook" when nothing listens.
json run_script(const fs::path& root, const std::string& window, const std::string& script) {
  return testkit::run_page_script(root, window, script);
}

// How many colours a grid of samples over the whole screen shows: one for a blank screen.
std::size_t colours_on_screen() {
  Display* d = XOpenDisplay(display().name().c_str());
  if (!d) return 0;
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, DefaultRootWindow(d), &attrs);
  std::set<unsigned long> seen;
  if (XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)) {
    for (int y = 0; y < attrs.height; y += 3)
      for (int x = 0; x < attrs.width; x += 3) seen.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return seen.size();
}

// Asks until the page answers `want` (pages load after the hook listens).
// Waits long: the first answer after a launch includes the web view's start, which under
// a sanitizer build beside other launches has taken more than half a minute.
bool answers(const fs::path& root, const std::string& window, const std::string& script, const json& want) {
  return eventually([&] { return run_script(root, window, script) == want; }, 90);
}

// The top-level windows of the display that are mapped and viewable, with their sizes.
std::vector<std::pair<::Window, XWindowAttributes>> viewable_windows(Display* d) {
  std::vector<std::pair<::Window, XWindowAttributes>> out;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) out.emplace_back(children[i], a);
  }
  if (children) XFree(children);
  return out;
}

// Whether a mapped pill (an override-redirect window of the pill's 300×140 size) is on the display.
bool pill_on_screen() {
  Display* d = XOpenDisplay(display().name().c_str());
  if (!d) return false;
  bool found = false;
  for (const auto& [w, a] : viewable_windows(d))
    found = found || (a.override_redirect && a.width == 300 && a.height == 140);
  XCloseDisplay(d);
  return found;
}

// The top-level window that holds the keyboard focus (0 for none, the root or pointer-root).
::Window focused_top_level() {
  Display* d = XOpenDisplay(display().name().c_str());
  if (!d) return 0;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  ::Window top = 0;
  // Climb to the child of the root that holds the focused window.
  for (::Window w = focus; w > PointerRoot && w != DefaultRootWindow(d);) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    top = w;
    w = parent;
  }
  XCloseDisplay(d);
  return top;
}

// The size of a top-level window, {0, 0} when it is gone.
std::pair<int, int> size_of(::Window w) {
  Display* d = XOpenDisplay(display().name().c_str());
  if (!d) return {0, 0};
  XWindowAttributes a{};
  const bool ok = w != 0 && XGetWindowAttributes(d, w, &a);
  XCloseDisplay(d);
  return ok ? std::pair{a.width, a.height} : std::pair{0, 0};
}

TEST(Desktop, SmokeRunShowsThePagesAndTheirCallsReachTheDispatcher) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::Child app({kExe, "--smoke"}, env_for(home, root), home.path());
  ASSERT_TRUE(answers(root, "main", "document.title", "Murmel")) << app.err();
  EXPECT_EQ(run_script(root, "main", "location.href"), "murmel://localhost/index.html");
  EXPECT_TRUE(answers(root, "scratchpad", "document.title", "Scratchpad"));

  // A known command answers; an unknown one gets the dispatcher's error.
  EXPECT_EQ(run_script(root, "main", "window.__murmel.invoke('get_settings').then(s => typeof s.onboarded)"), "boolean");
  EXPECT_EQ(run_script(root, "main", "window.__murmel.invoke('no_such_command').then(() => 'resolved', e => e)"),
            "Command no_such_command not found");
  EXPECT_EQ(run_script(root, "main", "window.__murmel.invoke('check_for_update')"), nullptr);

  // A script cannot take the window to another origin.
  run_script(root, "main", "location.href = 'https://example.invalid/'; return true;");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(run_script(root, "main", "location.href"), "murmel://localhost/index.html");

  // An event one page emits reaches the other.
  ASSERT_EQ(run_script(root, "scratchpad",
                       "window.__nav = null; addEventListener('murmel:navigate', e => { window.__nav = e.detail; }); "
                       "return true;"),
            true);
  EXPECT_EQ(run_script(root, "main", "window.__murmel.emit('navigate', 'settings').then(() => 'sent')"), "sent");
  EXPECT_TRUE(answers(root, "scratchpad", "window.__nav", "settings"));

  app.send(SIGTERM);
  auto done = app.wait(30);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_FALSE(fs::exists(root / "smoke-eval.sock"));
}

// The web processes the program started: its children whose command is WebKit's.
std::vector<pid_t> web_processes_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = testkit::read_text(entry.path() / "stat");
    // The parent's pid is the second field after the command in parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    if (testkit::read_text(entry.path() / "cmdline").find("WebKitWebProcess") != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// WebKit's web process can die under the program (it has crashed in its compositor
// thread on a machine loaded with other work): the window loads its page again instead
// of staying blank and deaf.
TEST(Desktop, APageWhoseWebProcessDiesIsLoadedAgain) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::Child app({kExe, "--smoke"}, env_for(home, root), home.path());
  // Both windows' pages have loaded: a web process killed while WebKit is still starting
  // it takes the whole program down inside WebKit, which is no state a user meets.
  ASSERT_TRUE(answers(root, "main", "document.title", "Murmel")) << app.err();
  ASSERT_TRUE(answers(root, "scratchpad", "document.title", "Scratchpad")) << app.err();
  ASSERT_EQ(run_script(root, "main", "window.__before = true; return true;"), true);
  const std::vector<pid_t> pids = web_processes_of(app.pid());
  ASSERT_FALSE(pids.empty());
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);

  // A page that answers again without the mark is a new load of it.
  EXPECT_TRUE(answers(root, "main", "window.__before === undefined && document.title", "Murmel")) << app.err();
  EXPECT_TRUE(answers(root, "scratchpad", "document.title", "Scratchpad")) << app.err();
  EXPECT_NE(testkit::read_text(root / "logs" / "murmel.log").find("web process crashed; loading the page again"),
            std::string::npos);
  app.send(SIGTERM);
  EXPECT_EQ(app.wait(30).exit_code, 0);
}

TEST(Desktop, MainWindowShowsTheBuiltHomePageGreetingTheUser) {
  if (ui::built_pages().empty()) GTEST_SKIP() << "built without the pages (scripts/pages.sh)";
  testkit::TempDir home;
  const fs::path root = home / "root";
  fs::create_directories(root);
  testkit::write_text(root / "settings.json", R"({"onboarded": true})");
  auto env = onboarded_env(home, root);
  const passwd* me = ::getpwuid(::getuid());
  const std::string name = me && me->pw_gecos ? app::commands::first_name(me->pw_gecos) : "";
  const std::string welcome = name.empty() ? "Welcome" : "Welcome, " + name;

  testkit::Child app({kExe, "--smoke"}, env, home.path());
  ASSERT_TRUE(answers(root, "main", "document.querySelector('h1')?.textContent ?? null", welcome)) << app.err();
  EXPECT_EQ(run_script(root, "main", "document.querySelector('.lede').textContent"),
            "Hold Right Ctrl and talk — your words land where the cursor is.");
  EXPECT_EQ(run_script(root, "main", "document.querySelectorAll('.nav-item').length"), 7);
  // The style sheets and the pixel font load under the shell's policy.
  EXPECT_EQ(run_script(root, "main", "getComputedStyle(document.querySelector('.shell')).display"), "grid");
  EXPECT_EQ(run_script(root, "main", "document.fonts.load('12px \"Departure Mono\"').then(f => f.length)"), 1);
  // The page is drawn, not just loaded: the screen holds more than a blank window.
  EXPECT_TRUE(eventually([] { return colours_on_screen() > 24; }, 30)) << colours_on_screen();

  app.send(SIGTERM);
  EXPECT_EQ(app.wait(30).exit_code, 0);
}

TEST(Desktop, WithoutSmokeNothingAnswersScripts) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::Child app({kExe}, env_for(home, root), home.path());
  ASSERT_TRUE(eventually([&] { return testkit::read_text(root / "logs" / "murmel.log").find("Dictate island") != std::string::npos; }, 30))
      << app.err();
  EXPECT_FALSE(fs::exists(root / "smoke-eval.sock"));
  EXPECT_EQ(run_script(root, "main", "document.title"), "no hook");
  app.send(SIGTERM);
  EXPECT_EQ(app.wait(30).exit_code, 0);
}

// The pill is off in the settings, so at rest there is none; the main page's Dictate
// button starts a take on the test microphone, and the pill comes up showing the take
// while the main window keeps the keyboard.
TEST(Desktop, DictateButtonShowsTheHiddenPillListeningWhileTheMainWindowKeepsTheFocus) {
  if (ui::built_pages().empty()) GTEST_SKIP() << "built without the pages (scripts/pages.sh)";
  testkit::TempDir home;
  const fs::path root = home / "root";
  fs::create_directories(root);
  testkit::write_text(root / "settings.json", R"({"onboarded": true, "showFloatingPill": false})");
  const fs::path wav = home / "voice.wav";
  ASSERT_TRUE(
      audio::record::write_wav_i16(wav, 16000, audio::record::testing_helpers::sine(16000, 1, 16000 * 20, 220, 0.4)));
  auto env = onboarded_env(home, root);
  env["MURMEL_FAKE_MIC"] = wav.string();

  testkit::Child app({kExe, "--smoke"}, env, home.path());
  const std::string button = "document.querySelector('.dictate-side')";
  ASSERT_TRUE(answers(root, "main", button + "?.textContent.startsWith('Dictate') ?? false", true)) << app.err();
  // At rest no pill shows; the main window has the keyboard.
  ASSERT_TRUE(answers(root, "main", "document.hasFocus()", true));
  const ::Window main_window = focused_top_level();
  ASSERT_NE(main_window, 0u);
  EXPECT_NE(size_of(main_window), (std::pair{300, 140}));
  EXPECT_FALSE(pill_on_screen());

  ASSERT_EQ(run_script(root, "main", button + ".click(); return true;"), true);
  EXPECT_TRUE(answers(root, "float", "document.documentElement.dataset.phase", "listening")) << app.err();
  EXPECT_TRUE(eventually([] { return pill_on_screen(); }, 30));
  EXPECT_TRUE(answers(root, "main", button + ".textContent", "Stop listening"));
  // The pill never takes the focus from the window the user works in.
  EXPECT_EQ(focused_top_level(), main_window);
  EXPECT_EQ(run_script(root, "main", "document.hasFocus()"), true);

  // The same button ends the take.
  ASSERT_EQ(run_script(root, "main", button + ".click(); return true;"), true);
  EXPECT_TRUE(answers(root, "float", "document.documentElement.dataset.phase === 'listening'", false));
  app.send(SIGTERM);
  auto done = app.wait(30);
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

// The set-up card's calendar step over the desktop's real calendar service: a registry and
// a calendar factory of the test's own serve one enabled calendar on the program's session
// bus, so "Connect" reads full access from them and the card reaches 3 of 3.
TEST(Desktop, NotetakerCardReachesThreeOfThreeWhenTheDesktopCalendarConnects) {
  if (ui::built_pages().empty()) GTEST_SKIP() << "built without the pages (scripts/pages.sh)";
  testkit::TempDir home;
  const fs::path root = home / "root";
  fs::create_directories(root);
  testkit::write_text(root / "settings.json", R"({"onboarded": true})");
  testkit::EdsSession eds(home / "eds");
  eds.add_calendar(
      "murmel-work", "Work", true,
      testkit::vevent("sync@murmel.test", "Weekly sync", static_cast<std::int64_t>(std::time(nullptr)) + 300,
                      "URL:https://meet.google.com/abc-defg-hij\r\n"));
  ASSERT_TRUE(eds.start()) << eds.why();
  auto env = onboarded_env(home, root);
  env["DBUS_SESSION_BUS_ADDRESS"] = eds.address();

  testkit::Child app({kExe, "--smoke"}, env, home.path());
  ASSERT_TRUE(answers(root, "main", "document.title", "Murmel")) << app.err();
  // The tour and the import are done; the calendar is the step left.
  ASSERT_EQ(run_script(root, "main",
                       "window.__murmel.invoke('save_notetaker_setup', {setup: {tour: true, calendar: false, import: "
                       "true, dismissed: false}}).then(r => r.import)"),
            true);
  const std::string card = "document.querySelector('[data-notetaker-setup]')";
  // The page may still be starting its listeners when the first navigation is sent, so
  // each look sends it again (going to the page it shows changes nothing).
  ASSERT_TRUE(answers(root, "main",
                      "window.__murmel.emit('navigate', 'meetings').then(() => " + card +
                          "?.textContent.includes('2 of 3 done') ?? false)",
                      true))
      << app.err();
  EXPECT_EQ(run_script(root, "main",
                       "document.querySelector('[data-row=\"calendar\"]').textContent.includes("
                       "\"The desktop's calendars (Evolution Data Server), read-only.\")"),
            true);

  ASSERT_EQ(run_script(root, "main", "document.querySelector('[data-row=\"calendar\"] button').click(); return true;"),
            true);
  // All three steps done: the card goes for good, and the checklist is stored that way.
  EXPECT_TRUE(answers(root, "main", card + " === null", true)) << app.err();
  EXPECT_EQ(run_script(root, "main", "window.__murmel.invoke('notetaker_setup_state')"),
            (json{{"tour", true}, {"calendar", true}, {"import", true}, {"dismissed", false}}));
  // The detection switch now takes the calendar: access reads full from the desktop's registry.
  EXPECT_EQ(run_script(root, "main",
                       "window.__murmel.invoke('set_meeting_detect_settings', {useCalendar: true}).then(s => "
                       "s.calendarAccess)"),
            "full_access");
  EXPECT_EQ(run_script(root, "main", "window.__murmel.invoke('connect_calendar')"),
            (json{{"status", "full_access"}, {"calendars", 1}, {"connected", true}, {"message", nullptr}}));

  app.send(SIGTERM);
  auto done = app.wait(30);
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

// The bytes of the take's spill files under the data folder: what the microphone has
// delivered to the take so far.
std::uintmax_t spilled_bytes(const fs::path& root) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "recovery", ec))
    if (entry.path().string().ends_with(".spill.pcm")) total += entry.file_size(ec);
  return total;
}

const fs::path kJfk = fs::path(MURMEL_THIRD_PARTY_DIR) / "speech" / "jfk.wav";
constexpr const char* kShippedModel = "murmel/moonshine-tiny-gguf";

// A first launch as a user makes it: no settings, no test catalog. The first-run page
// reads the real model list and says the speech model installed with the program is
// ready; nothing is downloaded.
TEST(Desktop, FirstRunShowsTheSpeechModelInstalledWithTheProgramReady) {
  if (ui::built_pages().empty()) GTEST_SKIP() << "built without the pages (scripts/pages.sh)";
  testkit::TempDir home;
  const fs::path root = home / "root";
  auto env = env_for(home, root);
  env["MURMEL_TEST_CATALOG"] = "\x01";
  env["MURMEL_TEST_CA_FILE"] = "\x01";
  testkit::Child app({kExe, "--smoke"}, env, home.path());
  ASSERT_TRUE(answers(root, "main", "document.querySelector('[data-model-line]')?.textContent ?? null",
                      "Meanwhile your speech model is ready."))
      << app.err();
  EXPECT_EQ(run_script(root, "main", "document.querySelector('.model-ribbon') === null"), true);
  EXPECT_EQ(run_script(root, "main",
                       "window.__murmel.invoke('list_models').then(rows => rows.filter(m => m.downloaded && "
                       "m.selected).map(m => m.id))"),
            json::array({kShippedModel}));
  EXPECT_EQ(app.err().find("model download"), std::string::npos) << app.err();
  app.send(SIGTERM);
  EXPECT_EQ(app.wait(30).exit_code, 0);
}

// The take's entries in the history, read from the database file itself.
std::vector<std::string> history_texts(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& row : testkit::dictation_e2e::history_rows(root)) out.push_back(std::move(row.text));
  return out;
}

// One `murmel --toggle` beside the running program: its answer is the instance's own
// acknowledgement that the key was queued.
int toggle(const std::map<std::string, std::string>& env, const testkit::TempDir& home) {
  testkit::Child cmd({kExe, "--toggle"}, env, home.path());
  return cmd.wait(30).exit_code;
}

// Recorded speech on the test microphone, dictated with the command the desktop's own
// key binding runs: the take is decoded by the model installed with the program and
// lands in the history. The key goes over the single-instance socket and the outcome is
// read from the log and the database file, so no answer of the web view (whose process
// can die under a loaded machine) decides the test.
TEST(Desktop, ATakeOnTheTestMicrophoneIsDecodedByTheModelInstalledWithTheProgram) {
  ASSERT_TRUE(fs::is_regular_file(kJfk)) << kJfk << " is missing: run scripts/deps.sh";
  testkit::TempDir home;
  const fs::path root = home / "root";
  fs::create_directories(root);
  testkit::write_text(root / "settings.json", R"({"onboarded": true, "cleanupLevel": "none"})");
  auto env = env_for(home, root);
  env["MURMEL_TEST_CATALOG"] = "\x01";
  env["MURMEL_FAKE_MIC"] = kJfk.string();
  const auto speech = audio::record::read_wav_16k_mono(kJfk);
  ASSERT_TRUE(speech) << speech.error();
  const auto log = [&] { return testkit::read_text(root / "logs" / "murmel.log"); };

  testkit::Child app({kExe, "--smoke"}, env, home.path());
  ASSERT_TRUE(eventually([&] { return log().find("Dictate island") != std::string::npos; }, 60)) << app.err();
  ASSERT_EQ(toggle(env, home), 0) << app.err();
  ASSERT_TRUE(eventually([&] { return log().find("recording started") != std::string::npos; }, 60)) << app.err();
  // The whole recording, as 16-bit samples, has reached the take.
  const std::uintmax_t whole = speech->size() * 2;
  ASSERT_TRUE(eventually([&] { return spilled_bytes(root) >= whole; }, 60)) << spilled_bytes(root) << " of " << whole;
  ASSERT_EQ(toggle(env, home), 0) << app.err();

  std::vector<std::string> texts;
  ASSERT_TRUE(eventually(
      [&] {
        texts = history_texts(root);
        return !texts.empty();
      },
      120))
      << app.err();
  ASSERT_EQ(texts.size(), 1u);
  // The take passes the capture chain (level, trimming) that a file run skips: a word may
  // come out slightly otherwise ("American" for "Americans"), not more.
  EXPECT_LE(testkit::speech_test::word_errors(testkit::speech_test::words(testkit::speech_test::kJfkSentence),
                                              testkit::speech_test::words(texts[0])),
            2u)
      << texts[0];
  EXPECT_NE(log().find(kShippedModel), std::string::npos) << app.err();
  app.send(SIGTERM);
  EXPECT_EQ(app.wait(30).exit_code, 0);
}

// The main window of the display: the viewable top-level window named "Murmel"; 0 when
// there is none.
::Window main_window() {
  Display* d = XOpenDisplay(display().name().c_str());
  if (!d) return 0;
  ::Window found = 0;
  for (const auto& [w, a] : viewable_windows(d)) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      if (std::string(name) == "Murmel") found = w;
      XFree(name);
    }
  }
  XCloseDisplay(d);
  return found;
}

// The person resizes the main window; the next start opens it at that size.
TEST(Desktop, TheMainWindowOpensAtTheSizeItWasLeftAt) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  fs::create_directories(root);
  testkit::write_text(root / "settings.json", R"({"onboarded": true})");
  auto env = onboarded_env(home, root);
  {
    testkit::Child app({kExe, "--smoke"}, env, home.path());
    ASSERT_TRUE(eventually([] { return size_of(main_window()) == std::pair{980, 700}; }, 60)) << app.err();
    Display* d = XOpenDisplay(display().name().c_str());
    ASSERT_NE(d, nullptr);
    XResizeWindow(d, main_window(), 1111, 777);
    XFlush(d);
    XCloseDisplay(d);
    EXPECT_TRUE(eventually([&] { return fs::exists(root / "window.json"); }, 30));
    EXPECT_EQ(json::parse(testkit::read_text(root / "window.json")), (json{{"main", {{"width", 1111}, {"height", 777}}}}));
    app.send(SIGTERM);
    EXPECT_EQ(app.wait(30).exit_code, 0);
  }
  testkit::Child again({kExe, "--smoke"}, env, home.path());
  EXPECT_TRUE(eventually([] { return size_of(main_window()) == std::pair{1111, 777}; }, 60)) << size_of(main_window()).first;
  again.send(SIGTERM);
  EXPECT_EQ(again.wait(30).exit_code, 0);
}

}  // namespace
