// The built program on a Wayland desktop whose portal serves GlobalShortcuts and
// RemoteDesktop: the system's real desktop-portal service on a private session bus, with
// the tests' scripted backend behind it for the test desktop "murmeltest". The program's
// windows sit on a virtual X display (XWayland's part), its microphone is a private
// PulseAudio server's pipe source playing recorded speech, its model the published
// Moonshine tiny model. The backend's Activated/Deactivated pair is the user holding the
// push-to-talk shortcut; what the program types reaches the backend's keyboard. A second
// variant has no portal at all: the program says what is missing and the take is copied.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "audio/wav.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/dictation_e2e_testutil.h"
#include "tests/real_speech/word_error_rate.h"
#include "tests/testkit/portal_session.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::eventually;

const char* kExe = MURMEL_EXE;
using namespace testkit::dictation_e2e;  // the model, the recording and the seeded data root

// A data root that is onboarded, with the model on disk and chosen.
struct Scratch {
  testkit::TempDir home;
  fs::path root = home / "root";

  Scratch() { testkit::dictation_e2e::seed_root(root, home / "catalog.json"); }

  std::string log() const { return testkit::read_text(root / "logs" / "murmel.log"); }

  // A Wayland session (the program on XWayland) on the portal session's bus and folders.
  std::map<std::string, std::string> env(const testkit::PulseServer& server,
                                         const std::map<std::string, std::string>& session) const {
    auto e = session;
    e["DISPLAY"] = platform::test_support::shared_display().name();
    e["XDG_SESSION_TYPE"] = "wayland";
    e["WAYLAND_DISPLAY"] = "\x01";  // no compositor socket: GTK takes the X display
    e["NO_AT_BRIDGE"] = "1";
    e["MURMEL_LOG"] = "info";
    e["MURMEL_DATA_DIR"] = root.string();
    e["MURMEL_TEST_CATALOG"] = (home / "catalog.json").string();
    e["PULSE_SERVER"] = server.address();
    e["OMP_WAIT_POLICY"] = "passive";
    return e;
  }
};

std::vector<float> padded_speech() { return testkit::dictation_e2e::jfk_with_pauses().value_or(std::vector<float>{}); }

bool take_ended(const std::string& log) {
  return log.find("transcript ok words=") != std::string::npos || log.find("soft take outcome: ") != std::string::npos ||
         log.find("rejected take: ") != std::string::npos;
}

std::string heard_text(const fs::path& root) {
  const auto rows = testkit::dictation_e2e::history_rows(root);
  return rows.empty() ? std::string() : rows.front().raw_text;
}

TEST(PortalDictationE2E, ThePortalsShortcutRecordsATakeAndItsKeyboardTypesThePasteChord) {
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  if (!testkit::PortalSession::installed()) GTEST_SKIP() << "xdg-desktop-portal is not installed (scripts/deps.sh)";
  ASSERT_TRUE(fs::exists(kModel) && fs::exists(kJfk)) << "run scripts/deps.sh: the model or the recording is missing";
  testkit::dictation_e2e::DeskMicrophone desk;
  ASSERT_EQ(desk.trouble(), "");
  testkit::PulseServer& server = desk.server;
  testkit::PipeSource& mic = desk.mic;
  const auto speech = padded_speech();
  ASSERT_FALSE(speech.empty());

  Scratch s;
  testkit::PortalSession portal(s.home / "session");
  ASSERT_TRUE(portal.start()) << portal.why();
  const auto env = s.env(server, portal.env());
  // The application in front: an X window of its own with a focused entry (on XWayland
  // the X server names it; the accessibility bus is off here).
  const fs::path editor_out = s.home / "editor";
  fs::create_directories(editor_out);
  testkit::Child editor(std::vector<std::string>{GTK_ENTRY_FIXTURE, "empty"}, {{"NO_AT_BRIDGE", "1"}}, editor_out);
  ASSERT_TRUE(eventually([&] { return testkit::dictation_e2e::printed_ready(editor_out); }, 30)) << editor.err();

  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    const auto calls_before = portal.calls();
    const auto log_before = s.log();
    auto app = std::make_unique<testkit::Child>(std::vector<std::string>{kExe}, env, s.home.path());
    // The session is read as Wayland with the portal's two services, and both are used.
    ASSERT_TRUE(eventually(
        [&] {
          return count_of(s.log(), "keys=desktop portal GlobalShortcuts paste=desktop portal RemoteDesktop") >
                 count_of(log_before, "keys=desktop portal GlobalShortcuts paste=desktop portal RemoteDesktop");
        },
        60))
        << s.log() << app->err();
    ASSERT_TRUE(eventually(
        [&] {
          const auto c = portal.calls();
          return count_of(c, "GlobalShortcuts.BindShortcuts") > count_of(calls_before, "GlobalShortcuts.BindShortcuts") &&
                 count_of(c, "RemoteDesktop.Start") > count_of(calls_before, "RemoteDesktop.Start");
        },
        60))
        << portal.calls() << s.log();
    const auto calls = portal.calls();
    // The push-to-talk key, its command form, the cancel key and the dictate chord, in one request.
    const auto bind_line = calls.substr(calls.rfind("GlobalShortcuts.BindShortcuts"));
    for (const char* id : {"push-to-talk=", "push-to-talk-command=", "cancel-take=", "chord-"})
      EXPECT_NE(bind_line.find(id), std::string::npos) << bind_line;
    EXPECT_EQ(count_of(calls, "GlobalShortcuts.BindShortcuts") - count_of(calls_before, "GlobalShortcuts.BindShortcuts"),
              1u)
        << calls;
    ASSERT_TRUE(eventually([&] { return count_of(s.log(), "PTT hybrid started") > count_of(log_before, "PTT hybrid started"); },
                           60))
        << s.log();

    if (launch == 1) {
      const std::size_t armed_before = count_of(s.log(), "capture armed: ");
      ASSERT_TRUE(portal.emit("push-to-talk", true));
      const bool armed = eventually([&] { return count_of(s.log(), "capture armed: ") > armed_before; }, 30);
      if (armed) {
        mic.play(speech);
        eventually([&] { return mic.done(); }, 60);
      }
      ASSERT_TRUE(portal.emit("push-to-talk", false));
      ASSERT_TRUE(armed) << s.log();
      ASSERT_TRUE(eventually([&] { return take_ended(s.log()); }, 120)) << s.log();
      const std::string heard = heard_text(s.root);
      testkit::speech_test::WerTally tally;
      tally.add(kJfkText, heard);
      std::printf("  heard: %s\n", heard.c_str());
      EXPECT_LE(tally.rate(), 0.15) << heard << "\n" << s.log();
      // The paste chord reached the desktop's keyboard: Ctrl down, V down and up, Ctrl up.
      EXPECT_TRUE(eventually(
          [&] {
            return portal.calls().find("RemoteDesktop.NotifyKeyboardKeysym 65507 1\n"
                                       "RemoteDesktop.NotifyKeyboardKeysym 118 1\n"
                                       "RemoteDesktop.NotifyKeyboardKeysym 118 0\n"
                                       "RemoteDesktop.NotifyKeyboardKeysym 65507 0\n") != std::string::npos;
          },
          30))
          << portal.calls() << s.log();
    } else {
      // Launched again: a portal that keeps consent (RemoteDesktop 2 and later) is handed
      // the kept token and does not ask; this system's version keeps none and asks again.
      const auto again = portal.calls().substr(calls_before.size());
      if (again.find("persist_mode=2") != std::string::npos)
        EXPECT_NE(again.find("RemoteDesktop.Start restored"), std::string::npos) << again;
      else
        EXPECT_NE(again.find("RemoteDesktop.Start asked"), std::string::npos) << again;
    }
    app->send(SIGTERM);
    EXPECT_EQ(app->wait(30).exit_code, 0);
  }
  editor.send(SIGTERM);
  editor.wait(15);
}

// No portal on the bus: the program says, in its log's status and hotkey table, what the
// desktop lacks and how keys can still reach it; nothing asks for another session.
TEST(PortalDictationE2E, WithoutThePortalTheStatusAndTheHotkeyTableNameWhatIsMissing) {
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(fs::exists(kModel)) << "run scripts/deps.sh: the model is missing";
  testkit::PulseServer server(false);
  ASSERT_TRUE(server.up()) << server.log();
  Scratch s;
  testkit::PortalSession bus_only(s.home / "session");  // the bus alone
  auto env = s.env(server, bus_only.env());
  auto app = std::make_unique<testkit::Child>(std::vector<std::string>{kExe}, env, s.home.path());
  ASSERT_TRUE(eventually([&] { return s.log().find("hotkey table at launch:") != std::string::npos; }, 60))
      << s.log() << app->err();
  const auto log = s.log();
  EXPECT_NE(log.find("portal=no global_shortcuts=v0 remote_desktop=v0 keys=desktop key bindings (murmel --ptt) "
                     "paste=copy only"),
            std::string::npos)
      << log;
  // The push-to-talk status, the chords' failures and the table's last line.
  EXPECT_NE(log.find("PTT key tap → Blocked(\"murmeltest has no shortcut service for Murmel (the desktop portal's "
                     "GlobalShortcuts is missing)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Missing: the desktop portal's GlobalShortcuts. Missing: the desktop portal's RemoteDesktop."),
            std::string::npos)
      << log;
  for (const char* word : {"Xorg", "Sign in", "X11 session", "XInput2"}) EXPECT_EQ(log.find(word), std::string::npos) << word;
  app->send(SIGTERM);
  EXPECT_EQ(app->wait(30).exit_code, 0);
}

}  // namespace
