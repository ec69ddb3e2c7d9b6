// The built program on a Wayland desktop whose compositor offers it no shortcut service:
// headless sway with no X server, the hold key chosen in Settings bound in sway's config
// to `murmel --ptt press` / `--ptt release` (the lines the Shortcut tab shows), pressed
// through a virtual keyboard (wtype), a GTK editor of our own in front on Wayland, and
// a private PulseAudio server whose default source plays recorded speech. The program
// pastes the take into the editor in one go: the text promised on the clipboard through
// the compositor's data control, the paste chord through its virtual keyboard, and the
// person's own clipboard back afterwards. No window of its own takes the focus meanwhile
// (its pill is an overlay surface); a take
// held on an empty workspace, with no window to type into, is held on the copy card. Sway
// will not run as root: under root everything here runs as the unprivileged user
// "nobody".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>

#include "audio/wav.h"
#include "platform/wayland_clipboard.h"
#include "platform/wayland_keyboard.h"
#include "tests/dictation_e2e_testutil.h"
#include "tests/real_speech/long_takes.h"
#include "tests/real_speech/word_error_rate.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/script_hook_client.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::eventually;

const char* kExe = MURMEL_EXE;
const fs::path kJfk = fs::path(MURMEL_SOURCE_DIR) / "third_party" / "speech" / "jfk.wav";
constexpr std::string_view kJfkText =
    "And so, my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";
constexpr uid_t kNobody = 65534;

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

// Who the desktop's programs run as: the test's own user, or "nobody" under root.
struct User {
  bool drop = ::getuid() == 0;
  std::vector<std::string> argv(std::vector<std::string> args) const {
    if (!drop) return args;
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  void own(const fs::path& p) const {
    if (drop) {
      EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
    }
  }
};

// A folder tree of the session's user: home, runtime folder (0700), data root.
struct Scratch {
  User user;
  testkit::TempDir base;
  fs::path home = base / "home";
  fs::path run = home / "run";
  fs::path root = home / "root";
  fs::path tmp = home / "tmp";  // the session's temporary files stay in the scratch tree

  Scratch() {
    // The user must get through the test's own folder to its home.
    fs::permissions(base.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& d : {home, run, root, tmp}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms::owner_all);
      user.own(d);
    }
    testkit::write_text(root / "settings.json", json{{"onboarded", true}}.dump());
    testkit::seed_vad_model(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) user.own(e.path());
    user.own(root / "settings.json");
  }
  std::string log() const { return testkit::read_text(root / "logs" / "murmel.log"); }
};

// The session bus of the desktop's user, as a login gives one: it starts the
// accessibility bus when the first application asks for it (the focused application is
// read there), and nothing else. Its socket lives in the scratch tree.
struct SessionBus {
  const Scratch& s;
  std::unique_ptr<testkit::Child> child;
  std::string address;

  explicit SessionBus(const Scratch& scratch) : s(scratch) {
    const fs::path dir = s.home / "bus";
    const fs::path services = dir / "services";
    fs::create_directories(services);
    testkit::write_text(services / "org.a11y.Bus.service",
                        "[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n");
    testkit::write_text(dir / "session.conf",
                        "<busconfig><type>session</type><listen>unix:tmpdir=" + dir.string() +
                            "</listen><servicedir>" + services.string() +
                            "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                            "</busconfig>\n");
    for (const auto& p : {dir, services, services / "org.a11y.Bus.service", dir / "session.conf"}) s.user.own(p);
    child = std::make_unique<testkit::Child>(
        s.user.argv({"/usr/bin/dbus-daemon", "--config-file=" + (dir / "session.conf").string(), "--nofork",
                     "--print-address=1"}),
        std::map<std::string, std::string>{{"HOME", s.home.string()},
                                           {"XDG_RUNTIME_DIR", s.run.string()},
                                           {"TMPDIR", s.tmp.string()},
                                           {"PATH", "/usr/bin:/bin"}},
        dir);
    eventually(
        [&] {
          for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".out") {
              const auto text = testkit::read_text(e.path());
              if (auto nl = text.find('\n'); nl != std::string::npos) address = text.substr(0, nl);
            }
          return !address.empty();
        },
        20);
  }
  ~SessionBus() {
    if (child) {
      child->send(SIGTERM);
      child->wait(10);
    }
  }
};

// Headless sway on the scratch runtime folder; the key is bound later, with the lines the
// Shortcut tab shows (through the key commands' own small program, which the tab names
// where it is built).
struct Sway {
  const Scratch& s;
  std::unique_ptr<testkit::Child> child;
  std::string display;

  void write_config(const std::vector<std::string>& bindings) const {
    std::string config = "output HEADLESS-1 resolution 1280x800\n";
    for (const auto& line : bindings) config += line + "\n";
    testkit::write_text(s.home / "sway.conf", config);
    fs::permissions(s.home / "sway.conf", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  }

  explicit Sway(const Scratch& scratch) : s(scratch) {
    write_config({});
    child = std::make_unique<testkit::Child>(
        s.user.argv({"/usr/bin/sway", "-c", (s.home / "sway.conf").string()}),
        std::map<std::string, std::string>{{"HOME", s.home.string()},
                                           {"XDG_RUNTIME_DIR", s.run.string()},
                                           {"TMPDIR", s.tmp.string()},
                                           {"WLR_BACKENDS", "headless"},
                                           {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                           {"WLR_RENDERER", "pixman"},
                                           {"DISPLAY", "\x01"},
                                           {"DBUS_SESSION_BUS_ADDRESS", "\x01"},
                                           // The commands its bindings run name the
                                           // running program by its data folder.
                                           {"MURMEL_DATA_DIR", s.root.string()},
                                           {"PATH", "/usr/bin:/bin"}},
        s.base.path());
    eventually(
        [&] {
          for (const auto& e : fs::directory_iterator(s.run))
            if (e.path().filename().string().starts_with("wayland-") && e.path().extension() != ".lock") {
              display = e.path().filename().string();
              return true;
            }
          return false;
        },
        20);
  }
  ~Sway() {
    if (child) {
      child->send(SIGTERM);
      child->wait(10);
    }
  }
  // The title of the window that has the keyboard focus (or the application id of an
  // untitled one), from the compositor's tree (swaymsg over its IPC socket); empty when
  // no window has it.
  std::string focused_title() const {
    const auto tree = json::parse(tree_text(), nullptr, false);
    std::function<std::string(const json&)> find = [&](const json& node) -> std::string {
      const auto type = node.value("type", "");
      if (node.value("focused", false) && (type == "con" || type == "floating_con")) {
        const auto title = node.value("name", "");
        return title.empty() ? "untitled window of " + node.value("app_id", "?") : title;
      }
      for (const char* kids : {"nodes", "floating_nodes"})
        if (node.contains(kids))
          for (const auto& kid : node[kids])
            if (auto t = find(kid); !t.empty()) return t;
      return {};
    };
    return tree.is_discarded() ? std::string() : find(tree);
  }
  // The compositor's window tree as JSON text, or the reason it could not be read.
  std::string tree_text() const {
    const auto r = testkit::run_process(s.user.argv({"/usr/bin/swaymsg", "-r", "-t", "get_tree"}), ipc_env());
    return r.exit_code == 0 ? r.out : "swaymsg: " + r.err;
  }
  // Pastes the lines into the config as a person does, and has sway read it again.
  bool bind(const std::vector<std::string>& lines) const {
    write_config(lines);
    return command("reload");
  }
  // Runs a command of sway's (as `swaymsg` does); true when sway carried it out.
  bool command(const std::string& line) const {
    const auto r = testkit::run_process(s.user.argv({"/usr/bin/swaymsg", line}), ipc_env());
    return r.exit_code == 0;
  }
  // swaymsg's environment: the desktop's, with the compositor's IPC socket.
  std::map<std::string, std::string> ipc_env() const {
    auto ask = env();
    for (const auto& e : fs::directory_iterator(s.run))
      if (e.path().filename().string().starts_with("sway-ipc.")) ask["SWAYSOCK"] = e.path().string();
    return ask;
  }
  // The session bus of the desktop's programs; none ("\x01") until one is given.
  std::string bus = "\x01";
  std::map<std::string, std::string> env() const {
    // Nothing of the test's own desktop: no X server, no session bus of the test's.
    return {{"HOME", s.home.string()},
            {"XDG_RUNTIME_DIR", s.run.string()},
            {"TMPDIR", s.tmp.string()},
            {"XDG_CONFIG_HOME", (s.home / "config").string()},
            {"XDG_DATA_HOME", (s.home / "data").string()},
            {"WAYLAND_DISPLAY", display},
            {"GDK_BACKEND", "wayland"},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", "sway"},
            {"DISPLAY", "\x01"},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"PATH", "/usr/bin:/bin"}};
  }
};

// The compositor's window events (a window mapped, focused, retitled, closed) from the
// moment it is made, as sway reports them to a subscriber.
struct WindowEvents {
  std::unique_ptr<testkit::Child> child;
  explicit WindowEvents(const Sway& sway)
      : child(std::make_unique<testkit::Child>(
            sway.s.user.argv({"/usr/bin/swaymsg", "-m", "-r", "-t", "subscribe", R"(["window"])"}), sway.ipc_env(),
            sway.s.base.path())) {}
  ~WindowEvents() {
    child->send(SIGTERM);
    child->wait(10);
  }
  // "change app_id" of each event so far, in order (a line still being written waits).
  std::vector<std::string> list() const {
    std::vector<std::string> out;
    const std::string text = child->out();
    std::size_t at = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; at = nl + 1, nl = text.find('\n', at)) {
      const auto e = json::parse(text.substr(at, nl - at), nullptr, false);
      if (e.is_discarded() || !e.contains("change") || !e.contains("container")) continue;
      const auto& app = e["container"]["app_id"];
      out.push_back(e["change"].get<std::string>() + " " + (app.is_string() ? app.get<std::string>() : "?"));
    }
    return out;
  }
  bool seen(const std::string& event) const { return std::ranges::count(list(), event) > 0; }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Milliseconds from `released` until the editor holds the texts of the newest `takes`
// takes, one after the other; -1 when it never does within two minutes.
long long whole_text_ms(const Scratch& s, const fs::path& editor, std::chrono::steady_clock::time_point released,
                        std::size_t takes) {
  long long ms = -1;
  eventually(
      [&] {
        const auto rows = testkit::dictation_e2e::history_rows(s.root);
        if (rows.size() < takes) return false;
        std::string want;
        for (std::size_t i = takes; i > 0; --i) want += rows.at(i - 1).text;
        if (testkit::read_text(editor) != want) return false;
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released).count();
        return true;
      },
      120);
  return ms;
}

// Both the program and the key commands' small program answer alike.
TEST(WaylandKeysE2E, AKeyCommandWithNoRunningMurmelStartsNothingAndSaysSo) {
  for (const char* program : {kExe, MURMEL_KEY_EXE}) {
    SCOPED_TRACE(program);
    testkit::TempDir home;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const auto r = testkit::run_process({program, "--ptt", "press"}, {{"HOME", home.path().string()},
                                                                       {"XDG_RUNTIME_DIR", (home / "run").string()},
                                                                       {"MURMEL_DATA_DIR", (home / "root").string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Murmel is not running, so \"murmel --ptt press\" did nothing."), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home / "root")) << "the command made a data root";
    EXPECT_TRUE(fs::is_empty(home / "run")) << "the command left a socket or a lock";
    const auto usage = testkit::run_process({program, "--ptt", "sideways"}, {{"HOME", home.path().string()},
                                                                             {"XDG_RUNTIME_DIR", (home / "run").string()}});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.err.find("--ptt takes press or release"), std::string::npos) << usage.err;
  }
  // The small program loads none of the interface libraries.
  const auto linked = testkit::run_process({"/usr/bin/ldd", MURMEL_KEY_EXE});
  ASSERT_EQ(linked.exit_code, 0) << linked.err;
  for (const char* heavy : {"libgtk-3", "libwebkit2gtk", "libopenblas", "libgomp"})
    EXPECT_EQ(linked.out.find(heavy), std::string::npos) << heavy << "\n" << linked.out;
}

// Headless sway with the test editor open and focused, and the test's own clients on
// sway's display.
struct FocusedEditor {
  Scratch s;
  Sway sway{s};
  fs::path typed = s.home / "editor.txt";
  std::unique_ptr<testkit::Child> editor;
  std::optional<testkit::ScopedEnv> display;

  testing::AssertionResult start() {
    if (sway.display.empty()) return testing::AssertionFailure() << sway.child->err();
    testkit::write_text(typed, "");
    s.user.own(typed);
    editor = std::make_unique<testkit::Child>(s.user.argv({TEXT_VIEW_FIXTURE, typed.string()}), sway.env(),
                                              s.base.path());
    if (!eventually([&] { return testkit::read_text(typed) == "ready"; }, 20))
      return testing::AssertionFailure() << editor->err();
    if (!sway.command("[app_id=murmel_text_view_fixture] focus") ||
        !eventually([&] { return sway.focused_title() == "Test editor"; }, 10))
      return testing::AssertionFailure() << sway.tree_text();
    display.emplace("WAYLAND_DISPLAY", (s.run / sway.display).c_str());
    return testing::AssertionSuccess();
  }
  // Once a keyboard gives the seat one, the editor binds it and gets the focus.
  bool has_focus() const {
    return eventually([&] { return testkit::read_text(s.home / "editor.txt.focus") == "in"; }, 10);
  }
  std::string holds() const { return testkit::read_text(typed); }
  ~FocusedEditor() {
    if (!editor) return;
    editor->send(SIGCONT);
    editor->send(SIGTERM);
    editor->wait(10);
  }
};

// Keys typed while the focused application is too busy to read them all reach it once it
// reads again. The seat has no keyboard of its own: a virtual keyboard made for each text
// took the seat's keyboard away when it went, and an application that had not yet bound
// the next one lost the keys sent meanwhile (a take's first sentence, on a busy machine).
TEST(WaylandKeysE2E, KeysTypedWhileTheFocusedEditorIsBusyAllReachIt) {
  for (const char* tool : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/setpriv"})
    if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  FocusedEditor e;
  ASSERT_TRUE(e.start());
  const auto keys = platform::make_virtual_keyboard_keys();
  // The editor's first text is in before it stops.
  ASSERT_TRUE(e.has_focus()) << e.editor->err();
  ASSERT_TRUE(keys->type_text("first. ").has_value());
  ASSERT_TRUE(eventually([&] { return e.holds() == "first. "; }, 10)) << "editor holds: " << e.holds();
  e.editor->send(SIGSTOP);
  const std::vector<std::string> texts = {"And so, my fellow Americans, ", "ask not.\n", "Ünïcode ✓"};
  for (const auto& t : texts) {
    auto r = keys->type_text(t);
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  e.editor->send(SIGCONT);
  const std::string want = "first. And so, my fellow Americans, ask not.\nÜnïcode ✓";
  EXPECT_TRUE(eventually([&] { return e.holds() == want; }, 10)) << "editor holds: " << e.holds();
}

// The one-paste road: the text promised on the clipboard through data control (the
// program has no keyboard focus), the paste chord through the virtual keyboard, and the
// editor's read of the promise as the receipt; the person's own copy comes back after.
// The chord and Backspace arrive on the keys a physical keyboard has them on: GTK takes
// Ctrl+V as a paste only there.
TEST(WaylandKeysE2E, APromisedTextIsPastedWithTheChordAndTheEditorsReadIsTheReceipt) {
  for (const char* tool : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/setpriv"})
    if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  FocusedEditor e;
  ASSERT_TRUE(e.start());
  auto board = platform::make_data_control_pasteboard();
  ASSERT_TRUE(board) << board.error();
  const auto keys = platform::make_virtual_keyboard_keys(false);
  EXPECT_FALSE(keys->types_text());
  ASSERT_TRUE(e.has_focus()) << e.editor->err();
  ASSERT_TRUE((*board)->write_text("the person's own copy"));

  std::string text;
  for (int i = 0; i < 40; ++i) text += "And so, my fellow Americans, ask not what your country can do for you. ";
  text += "Ünïcode ✓";
  std::atomic<int> reads = 0;
  ASSERT_GT((*board)->publish_lazy(text, [&] { ++reads; }, {}), 0);
  auto pasted = keys->post_paste(false);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_TRUE(eventually([&] { return e.holds() == text; }, 10)) << "editor holds: " << e.holds();
  EXPECT_GE(reads, 1);
  ASSERT_TRUE((*board)->write_text("the person's own copy"));
  EXPECT_EQ((*board)->read_text(), "the person's own copy");

  auto deleted = keys->post_backspace();
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(eventually([&] { return e.holds() == text.substr(0, text.size() - std::string("✓").size()); }, 10))
      << "editor holds: " << e.holds();
}

// Settings → Shortcut in a smoke run (its pages answer the test's scripts as the person's
// clicks; it holds no keys of its own): Right Alt as the hold key, then the sway lines the
// tab shows; empty with the failure reported when the tab shows none.
std::vector<std::string> sway_lines_for_right_alt(const Scratch& s, const std::map<std::string, std::string>& env) {
  testkit::Child settings_run(s.user.argv({kExe, "--smoke"}), env, s.base.path());
  const auto chosen = [&] {
    return testkit::run_page_script(
        s.root, "main",
        "window.__murmel.invoke('set_hold_key', {code: 'AltRight', key: 'Alt', ctrl: false}).then((s) => s.holdKey)");
  };
  std::vector<std::string> lines;
  if (!eventually([&] { return chosen() == "Alt_R"; }, 90)) {
    ADD_FAILURE() << chosen() << "\n" << s.log() << settings_run.err();
    return lines;
  }
  const auto shown = testkit::run_page_script(
      s.root, "main", "window.__murmel.invoke('hotkey_bindings').then((r) => r.desktopBindings.swayLines)");
  if (shown.is_array()) lines = shown.get<std::vector<std::string>>();
  EXPECT_EQ(lines.size(), 2u) << shown.dump();
  for (const auto& line : lines)
    EXPECT_TRUE(line.starts_with("bindsym ") && line.find(" Alt_R exec ") != std::string::npos) << line;
  settings_run.send(SIGTERM);
  EXPECT_EQ(settings_run.wait(30).exit_code, 0);
  return lines;
}

// Right Alt held through the compositor (wtype's virtual keyboard, the person's) while
// `speech` plays, with room for the take to arm before it starts on a busy machine; the
// time of the release, or none when the take never armed.
std::optional<std::chrono::steady_clock::time_point> hold_right_alt(const Scratch& s, const Sway& sway,
                                                                    testkit::PipeSource& mic,
                                                                    const std::vector<float>& speech) {
  const std::size_t armed_before = count(s.log(), "capture armed: ");
  const auto hold_ms = static_cast<long>(speech.size() / 16) + 5000;
  testkit::Child keys(s.user.argv({"/usr/bin/wtype", "-P", "Alt_R", "-s", std::to_string(hold_ms), "-p", "Alt_R"}),
                      sway.env(), s.base.path());
  const bool armed = eventually([&] { return count(s.log(), "capture armed: ") > armed_before; }, 30);
  if (armed) mic.play(speech);
  EXPECT_EQ(keys.wait(120).exit_code, 0) << keys.err();
  const auto released = std::chrono::steady_clock::now();
  if (!armed) {
    ADD_FAILURE() << "the take never armed\n" << s.log() << "\nsway: " << sway.child->err();
    return std::nullopt;
  }
  return released;
}

// The 11 s take went through the desktop's binding, was heard, and was pasted into the
// editor (the editor's read of the clipboard confirmed it), never onto the copy card;
// the person's own clipboard is back once it was read.
void expect_first_take_pasted(const Scratch& s, const fs::path& typed, std::chrono::steady_clock::time_point released,
                              platform::Pasteboard& persons_clipboard) {
  EXPECT_NE(s.log().find("push-to-talk press from the desktop's binding"), std::string::npos) << s.log();
  ASSERT_TRUE(eventually(
      [&] {
        const auto log = s.log();
        return log.find("transcript ok words=") != std::string::npos ||
               log.find("soft take outcome: ") != std::string::npos || log.find("rejected take: ") != std::string::npos;
      },
      120))
      << s.log();
  EXPECT_NE(s.log().find("push-to-talk release from the desktop's binding"), std::string::npos) << s.log();
  const auto rows = testkit::dictation_e2e::history_rows(s.root);
  ASSERT_EQ(rows.size(), 1u) << s.log();
  testkit::speech_test::WerTally tally;
  tally.add(kJfkText, rows.at(0).raw_text);
  std::printf("  heard: %s\n", rows.at(0).raw_text.c_str());
  EXPECT_LE(tally.rate(), 0.15) << rows.at(0).raw_text << "\n" << s.log();
  EXPECT_NE(s.log().find("paste=compositor virtual keyboard"), std::string::npos) << s.log();
  ASSERT_TRUE(eventually([&] { return s.log().find("insert path=") != std::string::npos; }, 30)) << s.log();
  EXPECT_NE(s.log().find("insert path=PasteBridge"), std::string::npos) << s.log();
  EXPECT_EQ(s.log().find("insert path=CopyCard"), std::string::npos) << s.log();
  EXPECT_NE(s.log().find("paste confirmed: clipboard read"), std::string::npos) << s.log();
  const std::string text = rows.at(0).text;
  ASSERT_FALSE(text.empty()) << s.log();
  // The editor writes its buffer out on each change: the paste is there once its file
  // has caught up.
  ASSERT_TRUE(eventually([&] { return testkit::read_text(typed) == text; }, 10))
      << "editor holds: " << testkit::read_text(typed) << "\ntake: " << text;
  std::printf("  editor holds: %s\n", testkit::read_text(typed).c_str());
  std::printf("  11 s take: release→whole text %lld ms\n", whole_text_ms(s, typed, released, 1));
  EXPECT_NE(s.log().find("text field check: "), std::string::npos) << s.log();
  EXPECT_TRUE(eventually([&] { return s.log().find("prior clipboard restored") != std::string::npos; }, 10))
      << s.log();
  EXPECT_EQ(persons_clipboard.read_text(), "the person's own copy");
}

// A minute of speech: the whole of it lands in the editor after the first take's text.
void expect_minute_take_whole(const Scratch& s, const Sway& sway, testkit::PipeSource& mic, const fs::path& typed) {
  auto clips = testkit::speech_test::speech_clips(fs::path(MURMEL_SOURCE_DIR) / "third_party" / "speech");
  ASSERT_TRUE(clips.has_value()) << clips.error();
  auto take = testkit::speech_test::long_take(*clips, 60.0);
  ASSERT_TRUE(take.has_value()) << take.error();
  std::vector<float> minute(16000 * 3 / 10, 0.0f);
  minute.insert(minute.end(), take->samples.begin(), take->samples.end());
  minute.resize(minute.size() + 16000 * 6 / 10, 0.0f);
  const auto released = hold_right_alt(s, sway, mic, minute);
  ASSERT_TRUE(released);
  const auto ms = whole_text_ms(s, typed, *released, 2);
  ASSERT_GE(ms, 0) << "editor holds: " << testkit::read_text(typed) << "\n" << s.log();
  std::printf("  60 s take: release→whole text %lld ms\n", ms);
  const auto rows = testkit::dictation_e2e::history_rows(s.root);
  ASSERT_EQ(rows.size(), 2u);
  testkit::speech_test::WerTally tally;
  tally.add(take->reference, rows.at(0).raw_text);
  EXPECT_LE(tally.rate(), 0.1) << rows.at(0).raw_text;
}

// The person holds the key on an empty workspace: no window has the keyboard focus, so
// there is no application to type into. The compositor says so at once (nothing waits on
// a busy application's answer): the take is held on the copy card, the log and the card
// say why, and the editor, now out of sight, gets nothing.
void expect_take_with_no_focused_window_held_on_the_copy_card(const Scratch& s, const Sway& sway,
                                                              testkit::PipeSource& mic, const fs::path& typed,
                                                              const std::vector<float>& speech) {
  const std::string before = testkit::read_text(typed);
  ASSERT_TRUE(sway.command("workspace 2")) << sway.tree_text();
  ASSERT_TRUE(eventually([&] { return sway.focused_title().empty(); }, 10)) << sway.tree_text();
  // The editor has seen the focus go, so it no longer reads as active to anyone who asks.
  ASSERT_TRUE(eventually([&] { return testkit::read_text(typed.string() + ".focus") == "out"; }, 10));
  const std::size_t cards_before = count(s.log(), "copy card shown reason=");
  const auto released = hold_right_alt(s, sway, mic, speech);
  ASSERT_TRUE(released);
  ASSERT_TRUE(eventually([&] { return count(s.log(), "copy card shown reason=") > cards_before; }, 120)) << s.log();
  const std::string why = "the dictated app's identity was unreadable at record start";
  const auto log = s.log();
  const auto line = log.find("not pasted (target_moved): " + why + " — showing the Copy card");
  EXPECT_NE(line, std::string::npos) << log;
  if (line != std::string::npos)
    std::printf("  no window focused: %s\n", log.substr(line, log.find('\n', line) - line).c_str());
  EXPECT_NE(log.find("copy card shown reason=target_moved detail=" + why), std::string::npos) << log;
  EXPECT_EQ(count(log, "paste confirmed: clipboard read"), 2u) << log;
  EXPECT_EQ(testkit::read_text(typed), before);
}

// How long each key took from its command's start to the running program, and from the
// press to the armed microphone.
void print_key_latencies(const std::string& log) {
  for (const char* line : {"capture armed: ", "latency hold_clipboard_ms="})
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      std::printf("  %s\n", log.substr(at, log.find('\n', at) - at).c_str());
  static const std::regex handed(R"(push-to-talk (press|release) from the desktop's binding \((\d+) ms on the way\))");
  for (std::sregex_iterator it(log.begin(), log.end(), handed), end; it != end; ++it)
    std::printf("  %s handed over in %s ms\n", (*it)[1].str().c_str(), (*it)[2].str().c_str());
}

// Right Alt chosen as the hold key in Settings, bound with the lines the Shortcut tab
// then shows, pasted into sway's config as given.
TEST(WaylandKeysE2E, RightAltChosenInSettingsAndBoundWithTheShownSwayLinesHoldsToTalkIntoAGtkEditor) {
  for (const char* tool : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/wtype", "/usr/bin/setpriv",
                           "/usr/bin/dbus-daemon", "/usr/libexec/at-spi-bus-launcher"})
    if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs it)";
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(fs::exists(kJfk)) << "run scripts/deps.sh: the recording is missing";

  Scratch s;
  testkit::PulseServer server(false);
  ASSERT_TRUE(server.up()) << server.log();
  testkit::PipeSource mic(server, "desk_mic");
  ASSERT_TRUE(mic.up()) << server.log();
  ASSERT_TRUE(server.set_default_source("desk_mic"));
  // The session's user reaches the test's sound server (it takes anonymous clients). The
  // server makes its folder private again as it loads modules: opened after the last one.
  const fs::path socket = server.address().substr(std::string_view("unix:").size());
  fs::permissions(socket.parent_path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(socket, fs::perms::all);
  auto padded = testkit::dictation_e2e::jfk_with_pauses();
  ASSERT_TRUE(padded) << padded.error();
  const std::vector<float>& speech = *padded;

  Sway sway(s);
  ASSERT_FALSE(sway.display.empty()) << sway.child->err();
  // The desktop's session bus: the program learns from the accessibility bus which
  // application it dictates into, as on a user's sway session.
  SessionBus session_bus(s);
  ASSERT_FALSE(session_bus.address.empty()) << session_bus.child->err();
  sway.bus = session_bus.address;

  auto env = sway.env();
  {
    auto reach = sway.env();
    reach["PULSE_SERVER"] = server.address();
    const auto info = testkit::run_process(s.user.argv({"/usr/bin/pactl", "info"}), reach);
    ASSERT_EQ(info.exit_code, 0) << "the session's user cannot reach the sound server: " << info.err;
  }
  env["MURMEL_DATA_DIR"] = s.root.string();
  env["MURMEL_LOG"] = "info";
  env["PULSE_SERVER"] = server.address();
  env["OMP_WAIT_POLICY"] = "passive";
  const auto lines = sway_lines_for_right_alt(s, env);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(sway.bind(lines)) << sway.child->err();

  // The program as it runs every day, with the key chosen.
  const WindowEvents windows(sway);
  testkit::Child app(s.user.argv({kExe}), env, s.base.path());
  ASSERT_TRUE(eventually([&] { return s.log().find("PTT hybrid tap running") != std::string::npos; }, 60))
      << s.log() << app.err();
  // The program's main window comes up at start and takes the focus, as a window a
  // compositor maps does; the pill is an overlay that never takes it, whenever it shows.
  ASSERT_TRUE(eventually([&] { return windows.seen("focus murmel"); }, 30)) << joined(windows.list());

  // The program asks sway which window has the focus: on a seat whose only keyboards are
  // virtual, a toolkit may mark no window active for the accessibility bus.
  const fs::path typed = s.home / "editor.txt";
  {
    testkit::write_text(typed, "");
    s.user.own(typed);
  }
  testkit::Child editor(s.user.argv({TEXT_VIEW_FIXTURE, typed.string()}), sway.env(), s.base.path());
  ASSERT_TRUE(eventually([&] { return testkit::read_text(typed) == "ready"; }, 20)) << editor.err();
  // The user clicks into the editor; from here until its text is in, no window but the
  // editor may take the focus, the program's own least of all.
  ASSERT_TRUE(sway.command("[app_id=murmel_text_view_fixture] focus")) << sway.tree_text();
  ASSERT_TRUE(eventually([&] { return sway.focused_title() == "Test editor"; }, 10)) << sway.tree_text();
  const std::size_t events_before_take = windows.list().size();

  // What the person had copied before dictating.
  const testkit::ScopedEnv display("WAYLAND_DISPLAY", (s.run / sway.display).c_str());
  auto clipboard = platform::make_data_control_pasteboard();
  ASSERT_TRUE(clipboard) << clipboard.error();
  ASSERT_TRUE((*clipboard)->write_text("the person's own copy"));

  const auto released = hold_right_alt(s, sway, mic, speech);
  ASSERT_TRUE(released);
  expect_first_take_pasted(s, typed, *released, **clipboard);
  if (HasFatalFailure()) return;
  EXPECT_EQ(sway.focused_title(), "Test editor");
  {
    const auto all = windows.list();
    const std::vector<std::string> during(all.begin() + static_cast<std::ptrdiff_t>(events_before_take), all.end());
    for (const auto& e : during)
      EXPECT_FALSE(e.starts_with("new ") || e.starts_with("focus ")) << "during the take: " << e << "\n" << joined(all);
    EXPECT_EQ(std::ranges::count(all, "new murmel"), 1) << "the program mapped more than its main window\n"
                                                         << joined(all);
  }

  expect_minute_take_whole(s, sway, mic, typed);
  if (HasFatalFailure()) return;
  expect_take_with_no_focused_window_held_on_the_copy_card(s, sway, mic, typed, speech);
  if (HasFatalFailure()) return;
  print_key_latencies(s.log());
  app.send(SIGTERM);
  const auto ended = app.wait(30);
  EXPECT_EQ(ended.exit_code, 0);
  // A GTK program without an X server says nothing alarming on the way.
  EXPECT_EQ(count(ended.err, "CRITICAL"), 0u) << ended.err;
  editor.send(SIGTERM);
  editor.wait(10);
}

}  // namespace
