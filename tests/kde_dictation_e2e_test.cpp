// The built program on KDE Plasma's compositor: headless KWin 5.27 with the real desktop
// portal and its KDE backend on a session bus of the test's, a private PulseAudio
// server whose default source plays recorded speech, and a GTK editor of our own on
// Wayland. The program binds its shortcuts through the portal itself, its hotkey table
// reads what KWin bound, and a take started by its key command is typed into the editor
// through the portal's keyboard; a take with a letter that keyboard may lack is held on
// the copy card, which says why.
//
// Debian's kwin_wayland carries a file capability this machine's bounding set lacks, so
// it is run from a copy without it (it must keep its name).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

#include <fmt/format.h>

#include "audio/wav.h"
#include "platform/portal_connection.h"
#include "tests/dictation_e2e_testutil.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::eventually;
using namespace testkit::dictation_e2e;
using namespace platform::portal;

constexpr const char* kKwin = "/usr/bin/kwin_wayland";
constexpr const char* kKdePortal = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
// F8, as Qt's key code (what KWin's shortcut service takes) and as the evdev code a
// keyboard sends.
constexpr int kQtKeyF8 = 0x01000037;
constexpr int kEvdevF8 = 66;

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
        session_dirs({{"XDG_RUNTIME_DIR", run.string()}}), dir / "out");
    eventually([&] { return fs::exists(run / "bus"); }, 20);
    fs::copy_file(kKwin, dir / "bin" / "kwin_wayland");
    kwin =
        std::make_unique<testkit::Child>(std::vector<std::string>{(dir / "bin" / "kwin_wayland").string(), "--virtual",
                                                                  "--no-lockscreen", "--socket", "wayland-plasma"},
                                         env({{"QT_QPA_PLATFORM", "offscreen"}}), dir / "out");
  }
  ~Plasma() {
    for (auto* c : {&kwin, &daemon})
      if (*c) {
        (*c)->send(SIGTERM);
        (*c)->wait(15);
      }
  }
  // The desktop keeps what it binds in the session's own folders. The test programs'
  // environment points the settings folders at one of the build's that outlives every
  // run, where the key one run binds in System Settings would be found by the next.
  std::map<std::string, std::string> session_dirs(std::map<std::string, std::string> e) const {
    e["HOME"] = home.string();
    e["XDG_CONFIG_HOME"] = (home / ".config").string();
    e["XDG_DATA_HOME"] = (home / ".local" / "share").string();
    e["XDG_CACHE_HOME"] = (home / ".cache").string();
    e["XDG_STATE_HOME"] = (home / ".local" / "state").string();
    return e;
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> e = session_dirs({{"XDG_RUNTIME_DIR", run.string()},
                                                         {"DBUS_SESSION_BUS_ADDRESS", bus},
                                                         {"WAYLAND_DISPLAY", "wayland-plasma"},
                                                         {"XDG_SESSION_TYPE", "wayland"},
                                                         {"XDG_CURRENT_DESKTOP", "KDE"},
                                                         {"GDK_BACKEND", "wayland"},
                                                         {"DISPLAY", "\x01"},
                                                         {"AT_SPI_BUS_ADDRESS", "\x01"}});
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }
  std::string log() const { return testkit::read_text(root / "logs" / "murmel.log"); }
};

// The person's keyboard: a RemoteDesktop session of the test's own on the desktop's bus,
// over a portal connection like the program's. KWin takes its keys as a physical
// keyboard's, through its global shortcuts.
class DesktopKeyboard {
 public:
  explicit DesktopKeyboard(const std::string& bus) {
    const testkit::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.c_str());
    auto c = PortalConnection::open();
    if (!c) {
      why_ = c.error();
      return;
    }
    conn_ = *c;
    conn_->run([&] { start(); });
  }
  ~DesktopKeyboard() {
    if (conn_) conn_->run([&] { conn_->close_session(session_); });
  }
  // Empty once the session is started; else what the portal said.
  std::string trouble() const { return started_ ? std::string() : why_; }
  // A key (an evdev code) goes down (true) or up.
  bool key(int evdev, bool down) {
    if (!started_) return false;
    bool sent = false;
    conn_->run([&] {
      auto r = conn_->call(kRemoteIface, "NotifyKeyboardKeycode",
                           g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, evdev, down ? 1u : 0u), nullptr);
      sent = r.has_value();
      if (!r) why_ = r.error();
    });
    return sent;
  }

 private:
  // One request of the session's start, `more` adding to its options (portal thread).
  std::expected<Variant, std::string> ask(const char* method, void (*more)(GVariantBuilder*)) {
    const std::string token = new_token("person");
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (more) more(&opts);
    GVariant* params = session_.empty()                      ? g_variant_new("(a{sv})", &opts)
                       : std::string_view(method) == "Start" ? g_variant_new("(osa{sv})", session_.c_str(), "", &opts)
                                                             : g_variant_new("(oa{sv})", session_.c_str(), &opts);
    return conn_->request(kRemoteIface, method, params, token, 30);
  }

  void start() {
    auto created = ask("CreateSession", [](GVariantBuilder* o) {
      g_variant_builder_add(o, "{sv}", "session_handle_token", g_variant_new_string("person"));
    });
    const gchar* handle = nullptr;
    if (!created || !g_variant_lookup(created->get(), "session_handle", "&s", &handle) || !handle) {
      why_ = created ? std::string("CreateSession answered without a session") : created.error();
      return;
    }
    session_ = handle;
    auto selected = ask("SelectDevices", [](GVariantBuilder* o) {
      g_variant_builder_add(o, "{sv}", "types", g_variant_new_uint32(1));  // the keyboard
    });
    if (!selected) {
      why_ = "SelectDevices: " + selected.error();
      return;
    }
    auto started = ask("Start", nullptr);
    if (!started) {
      why_ = "Start: " + started.error();
      return;
    }
    started_ = true;
  }

  std::shared_ptr<PortalConnection> conn_;
  std::string session_, why_;  // portal thread, once started
  bool started_ = false;
};

// A spelling of the person's own in the dictionary, written into the running program's
// store as its Dictionary page does.
void add_spelling(const fs::path& root, const std::string& term, const std::string& preferred) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((root / "tamrel_zuzez.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO dictionary (id, term, preferred, hits, created_at, source) "
                               "VALUES ('test-spelling', ?1, ?2, 0, '2026-01-01T00:00:00Z', 'manual')",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(st, 1, term.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, preferred.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The program started with `env`, once its hotkey table of the `launches`-th start is in
// the log; with that table.
std::pair<std::unique_ptr<testkit::Child>, std::string> launch(const Plasma& p,
                                                               const std::map<std::string, std::string>& env,
                                                               std::size_t launches) {
  auto app = std::make_unique<testkit::Child>(std::vector<std::string>{MURMEL_EXE}, env, p.dir / "out");
  EXPECT_TRUE(eventually([&] { return count_of(p.log(), "hotkey table at launch:") >= launches; }, 90))
      << p.log() << app->err();
  const auto log = p.log();
  std::size_t at = 0;
  for (std::size_t n = 0; n < launches; ++n) at = log.find("hotkey table at launch:", n ? at + 1 : 0);
  return {std::move(app), at == std::string::npos ? std::string() : log.substr(at)};
}

// The first start: the program binds its shortcuts itself, and the table says what KWin
// bound (the dictate chord with the key proposed, the push-to-talk key, proposed with
// none, not). Then the person gives "Hold to dictate" F8 in System Settings' Shortcuts
// page, which sets it through KWin's shortcut service, and the program follows the change.
void first_start_and_f8_bound_in_system_settings(const Plasma& p, const std::map<std::string, std::string>& env) {
  auto [app, table] = launch(p, env, 1);
  const auto log = p.log();
  EXPECT_NE(log.find("desktop: session=Wayland desktop=KDE portal=yes global_shortcuts=v1"), std::string::npos) << log;
  EXPECT_NE(log.find("chord-ctrl+alt+logo+space=Meta+Ctrl+Alt+Space"), std::string::npos) << log;
  EXPECT_NE(table.find("Dictate (hold)     Right Ctrl           Not bound by the desktop"), std::string::npos) << table;
  EXPECT_NE(table.find("Dictate (toggle)   Ctrl+Alt+Super+Space Works"), std::string::npos) << table;
  const auto set =
      testkit::run_process({"/usr/bin/gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path",
                            "/kglobalaccel", "--method", "org.kde.KGlobalAccel.setForeignShortcut",
                            "['murmel', 'push-to-talk', '', '']", fmt::format("[{}]", kQtKeyF8)},
                           p.env());
  EXPECT_EQ(set.exit_code, 0) << set.err << set.out;
  EXPECT_TRUE(eventually(
      [&] {
        const auto l = p.log();
        const auto at = l.find("the desktop changed the shortcuts: ");
        return at != std::string::npos && l.find("push-to-talk=F8", at) != std::string::npos;
      },
      30))
      << p.log();
  app->send(SIGTERM);
  EXPECT_EQ(app->wait(30).exit_code, 0);
}

TEST(KdeDictationE2E, TheShortcutsKWinBindsAreReadBackATakeIsTypedAndOneItCannotTypeIsHeldOnTheCard) {
  for (const char* p :
       {kKwin, kKdePortal, "/usr/libexec/xdg-desktop-portal", "/usr/bin/dbus-update-activation-environment"})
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
  const auto activation =
      testkit::run_process({"/usr/bin/dbus-update-activation-environment", "XDG_CURRENT_DESKTOP=KDE",
                            "WAYLAND_DISPLAY=wayland-plasma", "XDG_SESSION_TYPE=wayland", "QT_QPA_PLATFORM=wayland"},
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
  first_start_and_f8_bound_in_system_settings(p, app_env);
  if (HasFailure()) return;

  // Started again, the program finds the key KWin kept for it, and its table shows it
  // (bound, and waiting for its first press before it says it works).
  auto [app, table] = launch(p, app_env, 2);
  ASSERT_TRUE(app);
  EXPECT_NE(table.find("Dictate (hold)     F8                   Bound through the desktop portal"), std::string::npos)
      << table << "\n" << p.log();

  // The user opens an editor after the program's own window: KWin gives it the focus.
  const auto editor_file = p.dir / "editor.txt";
  testkit::Child editor(std::vector<std::string>{TEXT_VIEW_FIXTURE, editor_file.string()}, p.env(), p.dir / "out");
  ASSERT_TRUE(eventually([&] { return testkit::read_text(editor_file) == "ready"; }, 30)) << editor.err();

  // The key held through KWin for the length of the speech.
  DesktopKeyboard keyboard(p.bus);
  ASSERT_EQ(keyboard.trouble(), "");
  auto hold_to_talk = [&] {
    const std::size_t armed_before = count_of(p.log(), "capture armed: ");
    EXPECT_TRUE(keyboard.key(kEvdevF8, true)) << keyboard.trouble();
    const bool armed = eventually([&] { return count_of(p.log(), "capture armed: ") > armed_before; }, 30);
    if (armed) {
      mic.play(speech);
      eventually([&] { return mic.done(); }, 60);
    }
    EXPECT_TRUE(keyboard.key(kEvdevF8, false)) << keyboard.trouble();
    return armed;
  };
  ASSERT_TRUE(hold_to_talk()) << p.log();
  ASSERT_TRUE(eventually([&] { return !history_rows(p.root).empty(); }, 120)) << p.log();
  const auto text = history_rows(p.root).front().text;
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(eventually([&] { return testkit::read_text(editor_file) == text; }, 30))
      << "editor holds: " << testkit::read_text(editor_file) << "\ntake: " << text << "\n"
      << p.log();
  const auto after = p.log();
  EXPECT_NE(after.find("shortcut push-to-talk activated"), std::string::npos) << after;
  EXPECT_NE(after.find("typed into the focused application as keys"), std::string::npos) << after;
  for (const char* line : {"capture armed: ", "latency hold_clipboard_ms="})
    for (auto at = after.find(line); at != std::string::npos; at = after.find(line, at + 1))
      std::printf("  %s\n", after.substr(at, after.find('\n', at) - at).c_str());

  // The person's own spelling in the dictionary puts a letter in the text that KWin's
  // keyboard may lack (it drops such keys without a word): the take is not typed with
  // holes but held on the copy card, and the log and the card say why.
  add_spelling(p.root, "country", "país");
  const auto cards_before = count_of(p.log(), "copy card shown reason=");
  ASSERT_TRUE(hold_to_talk()) << p.log();
  ASSERT_TRUE(eventually([&] { return count_of(p.log(), "copy card shown reason=") > cards_before; }, 120))
      << p.log();
  const auto held = p.log();
  const std::string why = "U+00ED may not be on the desktop's keyboard layout, which drops keys it lacks";
  EXPECT_NE(held.find("paste failed: " + why + " — showing the Copy card"), std::string::npos) << held;
  EXPECT_NE(held.find("copy card shown reason=paste_failed detail=" + why), std::string::npos) << held;
  EXPECT_NE(history_rows(p.root).front().text.find("país"), std::string::npos);
  EXPECT_EQ(testkit::read_text(editor_file), text);

  app->send(SIGTERM);
  EXPECT_EQ(app->wait(30).exit_code, 0);
  editor.send(SIGTERM);
  editor.wait(10);
}

}  // namespace
