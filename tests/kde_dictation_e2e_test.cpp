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

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "audio/wav.h"
#include "tests/dictation_e2e.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::eventually;
using namespace testkit::dictation_e2e;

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


// The person's keyboard: a RemoteDesktop session of the test's own on the desktop's bus.
// KWin takes its keys as a physical keyboard's, through its global shortcuts.
class DesktopKeyboard {
 public:
  explicit DesktopKeyboard(const std::string& bus) {
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      why_ = err ? err->message : "no connection";
      g_clear_error(&err);
      return;
    }
    std::string sender = g_dbus_connection_get_unique_name(conn_) + 1;
    for (auto& c : sender)
      if (c == '.') c = '_';
    sender_ = sender;
    GVariant* created = request("CreateSession", [](GVariantBuilder* o) {
      g_variant_builder_add(o, "{sv}", "session_handle_token", g_variant_new_string("person"));
    });
    const gchar* handle = nullptr;
    if (!created || !g_variant_lookup(created, "session_handle", "&s", &handle)) {
      if (created) g_variant_unref(created);
      if (why_.empty()) why_ = "CreateSession answered without a session";
      return;
    }
    session_ = handle;
    g_variant_unref(created);
    if (GVariant* r = request("SelectDevices", [](GVariantBuilder* o) {
          g_variant_builder_add(o, "{sv}", "types", g_variant_new_uint32(1));  // the keyboard
        }))
      g_variant_unref(r);
    else
      return;
    if (GVariant* r = request("Start", nullptr)) {
      started_ = true;
      g_variant_unref(r);
    }
  }
  ~DesktopKeyboard() {
    if (conn_) {
      if (!session_.empty())
        g_dbus_connection_call_sync(conn_, "org.freedesktop.portal.Desktop", session_.c_str(),
                                    "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  // Empty once the session is started; else what the portal said.
  std::string trouble() const { return started_ ? std::string() : why_; }
  // A key (an evdev code) goes down (true) or up.
  bool key(int evdev, bool down) {
    GError* err = nullptr;
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.RemoteDesktop", "NotifyKeyboardKeycode",
        g_variant_new("(oa{sv}iu)", session_.c_str(), &opts, evdev, down ? 1u : 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &err);
    if (!r) {
      why_ = err ? err->message : "no answer";
      g_clear_error(&err);
      return false;
    }
    g_variant_unref(r);
    return true;
  }

 private:
  // One portal request: the call, then its Response on the request's own path; the
  // results, or null with why_ set.
  GVariant* request(const char* method, void (*fill)(GVariantBuilder*)) {
    const std::string token = fmt::format("person{}", ++requests_);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_ + "/" + token;
    struct Answer {
      bool done = false;
      guint32 code = 2;
      GVariant* results = nullptr;
    } answer;
    const guint sub = g_dbus_connection_signal_subscribe(
        conn_, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          g_variant_get(p, "(u@a{sv})", &a->code, &a->results);
          a->done = true;
        },
        &answer, nullptr);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (fill) fill(&opts);
    GVariant* params = std::string_view(method) == "CreateSession"
                           ? g_variant_new("(a{sv})", &opts)
                           : std::string_view(method) == "Start"
                                 ? g_variant_new("(osa{sv})", session_.c_str(), "", &opts)
                                 : g_variant_new("(oa{sv})", session_.c_str(), &opts);
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.portal.Desktop",
                                              "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.RemoteDesktop", method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &err);
    const bool called = r != nullptr;
    if (called) {
      g_variant_unref(r);
      // The answer may wait for KWin; half a minute is the portal's own patience.
      bool late = false;
      GSource* timer = g_timeout_source_new_seconds(30);
      g_source_set_callback(
          timer,
          [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &late, nullptr);
      g_source_attach(timer, ctx_);
      while (!answer.done && !late) g_main_context_iteration(ctx_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    } else {
      why_ = fmt::format("{}: {}", method, err ? err->message : "no answer");
      g_clear_error(&err);
    }
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    if (called && !answer.done) why_ = fmt::format("{}: the portal never answered", method);
    if (answer.done && answer.code != 0) why_ = fmt::format("{}: the portal answered {}", method, answer.code);
    if (answer.code != 0 && answer.results) {
      g_variant_unref(answer.results);
      answer.results = nullptr;
    }
    return answer.code == 0 ? answer.results : nullptr;
  }

  GMainContext* ctx_ = g_main_context_new();
  GDBusConnection* conn_ = nullptr;
  std::string sender_, session_, why_;
  int requests_ = 0;
  bool started_ = false;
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
  auto launch = [&](std::size_t launches) {
    auto app = std::make_unique<testkit::Child>(std::vector<std::string>{MURMEL_EXE}, app_env, p.dir / "out");
    EXPECT_TRUE(eventually([&] { return count_of(p.log(), "hotkey table at launch:") >= launches; }, 90))
        << p.log() << app->err();
    const auto log = p.log();
    std::size_t at = 0;
    for (std::size_t n = 0; n < launches; ++n) at = log.find("hotkey table at launch:", n ? at + 1 : 0);
    return std::pair{std::move(app), at == std::string::npos ? std::string() : log.substr(at)};
  };

  // The program bound its shortcuts itself, and the table says what KWin bound: the
  // dictate chord with the key proposed, the push-to-talk key (proposed with none) not.
  {
    auto [app, table] = launch(1);
    const auto log = p.log();
    EXPECT_NE(log.find("desktop: session=Wayland desktop=KDE portal=yes global_shortcuts=v1"), std::string::npos)
        << log;
    EXPECT_NE(log.find("chord-ctrl+alt+logo+space=Meta+Ctrl+Alt+Space"), std::string::npos) << log;
    EXPECT_NE(table.find("Dictate (hold)     Right Ctrl           Not bound by the desktop"), std::string::npos)
        << table;
    EXPECT_NE(table.find("Dictate (toggle)   Ctrl+Alt+Super+Space Works"), std::string::npos) << table;

    // The person gives "Hold to dictate" a key in System Settings' Shortcuts page, which
    // sets it through KWin's shortcut service; the program follows the change.
    const auto set = testkit::run_process(
        {"/usr/bin/gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path", "/kglobalaccel",
         "--method", "org.kde.KGlobalAccel.setForeignShortcut", "['murmel', 'push-to-talk', '', '']",
         fmt::format("[{}]", kQtKeyF8)},
        p.env());
    ASSERT_EQ(set.exit_code, 0) << set.err << set.out;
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

  // Started again, the program finds the key KWin kept for it, and its table shows it
  // (bound, and waiting for its first press before it says it works).
  auto [app, table] = launch(2);
  ASSERT_TRUE(app);
  EXPECT_NE(table.find("Dictate (hold)     F8                   Bound through the desktop portal"), std::string::npos)
      << table;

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
      << "editor holds: " << testkit::read_text(editor_file) << "\ntake: " << text << "\n" << p.log();
  const auto after = p.log();
  EXPECT_NE(after.find("shortcut push-to-talk activated"), std::string::npos) << after;
  EXPECT_NE(after.find("typed into the focused application as keys"), std::string::npos) << after;
  for (const char* line : {"capture armed: ", "latency hold_clipboard_ms="})
    for (auto at = after.find(line); at != std::string::npos; at = after.find(line, at + 1))
      std::printf("  %s\n", after.substr(at, after.find('\n', at) - at).c_str());

  // A window whose focused element is a button takes no text: the take ends on the copy
  // card, and the log and the card say why.
  {
    const auto dialog_file = p.dir / "dialog.txt";
    testkit::Child dialog(std::vector<std::string>{TEXT_VIEW_FIXTURE, dialog_file.string(), "--button"}, p.env(),
                          p.dir / "out");
    ASSERT_TRUE(eventually([&] { return testkit::read_text(dialog_file) == "ready"; }, 30)) << dialog.err();
    const std::size_t cards_before = count_of(p.log(), "copy card shown reason=");
    ASSERT_TRUE(hold_to_talk()) << p.log();
    ASSERT_TRUE(eventually([&] { return count_of(p.log(), "copy card shown reason=") > cards_before; }, 120))
        << p.log();
    const auto log = p.log();
    EXPECT_NE(log.find("not pasted (not_text_field): the focused element of "), std::string::npos) << log;
    EXPECT_NE(log.find("copy card shown reason=not_text_field detail=the focused element of "), std::string::npos)
        << log;
    dialog.send(SIGTERM);
    dialog.wait(10);
  }

  app->send(SIGTERM);
  EXPECT_EQ(app->wait(30).exit_code, 0);
  editor.send(SIGTERM);
  editor.wait(10);
}

}  // namespace
