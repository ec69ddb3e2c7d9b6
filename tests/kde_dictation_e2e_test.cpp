// The built program on KDE Plasma's compositor: headless KWin 5.27 with the real desktop
// portal and its KDE backend on a session bus of the test's, a private PulseAudio
// server whose default source plays recorded speech, and a GTK editor of our own on
// Wayland. The program binds its shortcuts through the portal itself, its hotkey table
// reads what KWin bound, and a take started by its key command is typed into the editor
// through the portal's keyboard.
//
// Debian's kwin_wayland carries a file capability this machine's bounding set lacks, so
// it is run from a copy without it (it must keep its name).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "audio/wav.h"
#include "tests/dictation_e2e_testutil.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::eventually;
using namespace testkit::dictation_e2e;

constexpr const char* kKwin = "/usr/bin/kwin_wayland";
constexpr const char* kKdePortal = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";

struct Plasma {
  testkit::TempDir dir;
  fs::path run = dir / "run";
  fs::path home = dir / "home";
  fs::path root = dir / "root";
  std::string bus;
  std::unique_ptr<testkit::Child> daemon, kwin;

  Plasma() {
    for (const auto& d : {run, home, dir / "out", dir / "bin"}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms::owner_all);
    }
    // The session bus activates the desktop's services from the system's folders, as a
    // login's does: the portal, its KDE backend and KWin's shortcut service.
    testkit::write_text(dir / "bus.conf",
                        "<busconfig><type>session</type><listen>unix:path=" + (run / "bus").string() +
                            "</listen><auth>EXTERNAL</auth><standard_session_servicedirs/>"
                            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus = "unix:path=" + (run / "bus").string();
    daemon = std::make_unique<testkit::Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork"},
        // What it starts finds the compositor's socket in the session's runtime folder.
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", run.string()}, {"HOME", home.string()}}, dir / "out");
    eventually([&] { return fs::exists(run / "bus"); }, 20);
    fs::copy_file(kKwin, dir / "bin" / "kwin_wayland");
    kwin = std::make_unique<testkit::Child>(
        std::vector<std::string>{(dir / "bin" / "kwin_wayland").string(), "--virtual", "--no-lockscreen", "--socket",
                                 "wayland-plasma"},
        env({{"QT_QPA_PLATFORM", "offscreen"}}), dir / "out");
  }
  ~Plasma() {
    for (auto* c : {&kwin, &daemon})
      if (*c) {
        (*c)->send(SIGTERM);
        (*c)->wait(15);
      }
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> e = {{"XDG_RUNTIME_DIR", run.string()},
                                            {"HOME", home.string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", bus},
                                            {"WAYLAND_DISPLAY", "wayland-plasma"},
                                            {"XDG_SESSION_TYPE", "wayland"},
                                            {"XDG_CURRENT_DESKTOP", "KDE"},
                                            {"GDK_BACKEND", "wayland"},
                                            {"DISPLAY", "\x01"},
                                            {"AT_SPI_BUS_ADDRESS", "\x01"}};
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }
  std::string log() const { return testkit::read_text(root / "logs" / "murmel.log"); }
};

TEST(KdeDictationE2E, TheShortcutsKWinBindsAreReadBackAndATakeIsTypedIntoAWaylandEditor) {
  for (const char* p : {kKwin, kKdePortal, "/usr/libexec/xdg-desktop-portal", "/usr/bin/dbus-update-activation-environment"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (kwin-wayland, xdg-desktop-portal-kde)";
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(fs::exists(kModel) && fs::exists(kJfk)) << "run scripts/deps.sh: the model or the recording is missing";
  testkit::PulseServer server(false);
  ASSERT_TRUE(server.up()) << server.log();
  testkit::PipeSource mic(server, "desk_mic");
  ASSERT_TRUE(mic.up()) << server.log();
  ASSERT_TRUE(server.set_default_source("desk_mic"));
  auto jfk = audio::record::read_wav_16k_mono(kJfk);
  ASSERT_TRUE(jfk) << jfk.error();
  const auto speech = with_pauses(*jfk);

  Plasma p;
  ASSERT_TRUE(eventually([&] { return fs::exists(p.run / "wayland-plasma"); }, 30)) << p.kwin->err();
  // The portal's KDE backend answers only a session whose activation environment says KDE.
  const auto activation = testkit::run_process(
      {"/usr/bin/dbus-update-activation-environment", "XDG_CURRENT_DESKTOP=KDE", "WAYLAND_DISPLAY=wayland-plasma",
       "XDG_SESSION_TYPE=wayland", "QT_QPA_PLATFORM=wayland"},
      p.env());
  ASSERT_EQ(activation.exit_code, 0) << activation.err;
  // In a running Plasma session the portal is up before any application asks it; here it
  // starts on the first question, with its backend, which takes a while on a busy machine.
  ASSERT_TRUE(eventually(
      [&] {
        const auto r = testkit::run_process(
            {"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
             "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.DBus.Properties.Get",
             "org.freedesktop.portal.GlobalShortcuts", "version"},
            p.env(), 30);
        return r.exit_code == 0 && r.out.find("uint32 1") != std::string::npos;
      },
      60))
      << "the portal's KDE backend did not come up";

  seed_root(p.root, p.dir / "catalog.json");

  auto app_env = p.env({{"MURMEL_LOG", "info"},
                        {"MURMEL_DATA_DIR", p.root.string()},
                        {"MURMEL_TEST_CATALOG", (p.dir / "catalog.json").string()},
                        {"PULSE_SERVER", server.address()},
                        {"OMP_WAIT_POLICY", "passive"}});
  testkit::Child app(std::vector<std::string>{MURMEL_EXE}, app_env, p.dir / "out");
  ASSERT_TRUE(eventually([&] { return p.log().find("hotkey table at launch:") != std::string::npos; }, 90))
      << p.log() << app.err();

  // The program bound its shortcuts itself, and the table says what KWin bound: the
  // dictate chord with the key proposed, the push-to-talk key (proposed with none) not.
  const auto log = p.log();
  EXPECT_NE(log.find("desktop: session=Wayland desktop=KDE portal=yes global_shortcuts=v1"), std::string::npos)
      << log;
  EXPECT_NE(log.find("chord-ctrl+alt+logo+space=Meta+Ctrl+Alt+Space"), std::string::npos) << log;
  const auto table = log.substr(log.find("hotkey table at launch:"));
  EXPECT_NE(table.find("Dictate (hold)     Right Ctrl           Not bound by the desktop"), std::string::npos) << table;
  EXPECT_NE(table.find("Dictate (toggle)   Ctrl+Alt+Super+Space Works"), std::string::npos) << table;

  // The user opens an editor after the program's own window: KWin gives it the focus.
  const auto editor_file = p.dir / "editor.txt";
  testkit::Child editor(std::vector<std::string>{TEXT_VIEW_FIXTURE, editor_file.string()}, p.env(), p.dir / "out");
  ASSERT_TRUE(eventually([&] { return testkit::read_text(editor_file) == "ready"; }, 30)) << editor.err();

  // A take started and stopped by the key command, typed into the editor.
  auto toggle = [&] {
    const auto r = testkit::run_process({MURMEL_KEY_EXE, "--toggle"}, app_env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  toggle();
  const bool armed = eventually([&] { return count_of(p.log(), "capture armed: ") > 0; }, 30);
  if (armed) {
    mic.play(speech);
    eventually([&] { return mic.done(); }, 60);
  }
  toggle();
  ASSERT_TRUE(armed) << p.log();
  ASSERT_TRUE(eventually([&] { return !history_rows(p.root).empty(); }, 120)) << p.log();
  const auto text = history_rows(p.root).front().text;
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(eventually([&] { return testkit::read_text(editor_file) == text; }, 30))
      << "editor holds: " << testkit::read_text(editor_file) << "\ntake: " << text << "\n" << p.log();
  const auto after = p.log();
  EXPECT_NE(after.find("typed into the focused application as keys"), std::string::npos) << after;
  for (const char* line : {"capture armed: ", "latency hold_clipboard_ms="})
    if (const auto at = after.find(line); at != std::string::npos)
      std::printf("  %s\n", after.substr(at, after.find('\n', at) - at).c_str());

  app.send(SIGTERM);
  EXPECT_EQ(app.wait(30).exit_code, 0);
  editor.send(SIGTERM);
  editor.wait(10);
}

}  // namespace
