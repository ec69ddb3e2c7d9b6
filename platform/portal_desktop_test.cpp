// The portal's keys and keyboard against the system's real desktop-portal service on a
// private bus, with the tests' scripted backend behind it.
#include "platform/portal_desktop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "platform/session.h"
#include "tests/testkit/portal_session.h"
#include "tests/testkit/testkit.h"

namespace {

using testkit::eventually;

struct Portal : ::testing::Test {
  testkit::TempDir dir;
  std::unique_ptr<testkit::PortalSession> portal;
  std::unique_ptr<testkit::ScopedEnv> bus;

  void SetUp() override {
    if (!testkit::PortalSession::installed()) GTEST_SKIP() << "xdg-desktop-portal is not installed (scripts/deps.sh)";
    portal = std::make_unique<testkit::PortalSession>(dir.path());
    ASSERT_TRUE(portal->start()) << portal->why();
    bus = std::make_unique<testkit::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", portal->address().c_str());
  }
  bool called(const std::string& line) { return portal->calls().find(line) != std::string::npos; }
};

TEST_F(Portal, TheProbeReadsWhatTheDesktopOffers) {
  const auto f = platform::probe_portal(5000);
  EXPECT_TRUE(f.reachable);
  EXPECT_GE(f.global_shortcuts, 1u);
  EXPECT_GE(f.remote_desktop, 1u);
}

TEST_F(Portal, PushToTalkAndChordsAreBoundOnceAndTheirEdgesArrive) {
  auto session = platform::PortalShortcutSession::open();
  ASSERT_TRUE(session) << session.error();
  auto tap = platform::make_portal_event_tap(*session);
  auto chords = platform::make_portal_global_shortcuts(*session, nullptr);

  std::mutex mu;
  std::vector<platform::TapEvent> events;
  std::vector<std::pair<platform::KeyChord, platform::ChordState>> edges;
  ASSERT_TRUE(tap->create([&](const platform::TapEvent& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  }));
  std::thread loop([&] { tap->run_loop(); });
  chords->set_handler([&](const platform::KeyChord& c, platform::ChordState s) {
    std::lock_guard lk(mu);
    edges.emplace_back(c, s);
  });
  const platform::KeyChord dictate{true, true, false, true, "Space"};
  ASSERT_TRUE(chords->register_chord(dictate));
  EXPECT_TRUE(chords->is_registered(dictate));
  ASSERT_TRUE(eventually([&] { return chords->desktop_binding(dictate) == platform::DesktopBinding::Bound; }, 20))
      << portal->calls();

  // Registered together, the shortcuts are bound in one request.
  ASSERT_TRUE(eventually([&] { return called("GlobalShortcuts.BindShortcuts"); }, 20)) << portal->calls();
  const auto calls = portal->calls();
  EXPECT_NE(calls.find("push-to-talk="), std::string::npos) << calls;
  EXPECT_NE(calls.find("cancel-take="), std::string::npos) << calls;
  EXPECT_NE(calls.find("chord-ctrl+alt+logo+space=CTRL+ALT+LOGO+space"), std::string::npos) << calls;
  std::size_t binds = 0;
  for (auto at = calls.find("BindShortcuts"); at != std::string::npos; at = calls.find("BindShortcuts", at + 1)) ++binds;
  EXPECT_EQ(binds, 1u) << calls;

  ASSERT_TRUE(portal->emit("push-to-talk", true));
  ASSERT_TRUE(eventually([&] { return (tap->hardware_flags() & platform::kTapFlagFn) != 0; }));
  ASSERT_TRUE(portal->emit("push-to-talk", false));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return events.size() == 2;
  }));
  EXPECT_EQ(tap->hardware_flags(), 0u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events[0].type, platform::TapEvent::Type::FlagsChanged);
    EXPECT_NE(events[0].flags & platform::kTapFlagFn, 0u);
    EXPECT_EQ(events[1].flags & platform::kTapFlagFn, 0u);
  }
  // Command mode holds the command bits beside the key; the cancel key types.
  ASSERT_TRUE(portal->emit("push-to-talk-command", true));
  ASSERT_TRUE(eventually([&] { return (tap->hardware_flags() & platform::kTapFlagCommand) != 0; }));
  ASSERT_TRUE(portal->emit("cancel-take", true));
  ASSERT_TRUE(portal->emit("push-to-talk-command", false));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return events.size() == 5;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events[3].type, platform::TapEvent::Type::KeyDown);
    EXPECT_FALSE(events[3].modifier_key);
  }

  // A held chord's repeated activations count once.
  const std::string id = platform::portal_chord_id(dictate);
  for (bool on : {true, true, false}) ASSERT_TRUE(portal->emit(id, on));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return edges.size() >= 2;
  }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].first, dictate);
    EXPECT_EQ(edges[0].second, platform::ChordState::Pressed);
    EXPECT_EQ(edges[1].second, platform::ChordState::Released);
  }
  // A new chord binds the set again in a new session: a press held in the old one ends,
  // since its release can no longer arrive.
  ASSERT_TRUE(portal->emit("push-to-talk", true));
  ASSERT_TRUE(eventually([&] { return (tap->hardware_flags() & platform::kTapFlagFn) != 0; }));
  ASSERT_TRUE(chords->register_chord({true, false, false, true, "KeyM"}));
  ASSERT_TRUE(eventually([&] { return tap->hardware_flags() == 0; }, 20)) << portal->calls();
  ASSERT_TRUE(eventually([&] {
    const auto c = portal->calls();
    return c.rfind("GlobalShortcuts.BindShortcuts") != c.find("GlobalShortcuts.BindShortcuts") &&
           c.find("chord-ctrl+logo+m=CTRL+LOGO+m") != std::string::npos;
  }, 20)) << portal->calls();
  tap->stop();
  loop.join();
}

// The session ends while the bind it settled on its own waits for the desktop, which then
// answers as the session closes: the bind gives up and has finished with the session's
// state before the session's end returns (a bind that went on could write into a session
// being destroyed).
TEST_F(Portal, ASessionEndedWhileItsBindWaitsForTheDesktopOutlivesTheBind) {
  base::logging::ScopedCapture logs;
  ASSERT_TRUE(portal->hold_binds(true));
  {
    auto session = platform::PortalShortcutSession::open();
    ASSERT_TRUE(session) << session.error();
    (*session)->want({std::string(platform::kPortalPtt), "Push to talk", ""}, true);
    ASSERT_TRUE(eventually([&] { return called("GlobalShortcuts.BindShortcuts"); }, 20)) << portal->calls();
  }
  EXPECT_TRUE(logs.contains("shortcuts not bound")) << "the bind went on after its session ended";
  EXPECT_FALSE(logs.contains("shortcuts bound"));
}

// A backend that registers only the shortcuts named when the session is made, and answers
// the bind without a list (KDE Plasma 5.27): the set goes in the session's options, what is
// bound is read back from the desktop's list (one listed with no key is not bound), and a
// shortcut the user drops later in the desktop's settings is no longer said to be bound.
TEST(PortalCreateRegisters, ShortcutsNamedAtSessionCreationAreReadBackAndTheirChangesFollowed) {
  if (!testkit::PortalSession::installed()) GTEST_SKIP() << "xdg-desktop-portal is not installed (scripts/deps.sh)";
  testkit::TempDir dir;
  testkit::PortalSession portal(dir.path(), "create-registers");
  ASSERT_TRUE(portal.start()) << portal.why();
  testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", portal.address().c_str());
  base::logging::ScopedCapture logs;
  auto session = platform::PortalShortcutSession::open();
  ASSERT_TRUE(session) << session.error();
  auto chords = platform::make_portal_global_shortcuts(*session, nullptr);
  const platform::KeyChord dictate{true, true, false, true, "Space"};
  EXPECT_EQ(chords->desktop_binding(dictate), platform::DesktopBinding::NotAsked);
  (*session)->want({std::string(platform::kPortalPtt), "Hold to dictate", ""}, true);
  ASSERT_TRUE(chords->register_chord(dictate));
  EXPECT_EQ(chords->desktop_binding(dictate), platform::DesktopBinding::Waiting);
  ASSERT_TRUE(eventually([&] { return chords->desktop_binding(dictate) != platform::DesktopBinding::Waiting; }, 20))
      << portal.calls();
  EXPECT_EQ(chords->desktop_binding(dictate), platform::DesktopBinding::Bound) << portal.calls();
  // Named without a key, the push-to-talk shortcut is registered with none: nothing fires it.
  EXPECT_EQ(chords->push_to_talk_binding(), platform::DesktopBinding::NotBound);
  const auto calls = portal.calls();
  EXPECT_NE(calls.find("GlobalShortcuts.CreateSession app_id= shortcuts=2"), std::string::npos) << calls;
  EXPECT_NE(calls.find("GlobalShortcuts.ListShortcuts 2"), std::string::npos) << calls;
  EXPECT_TRUE(logs.contains("shortcuts bound: 2 (")) << "the log says what the desktop bound";

  ASSERT_TRUE(portal.unbind(platform::portal_chord_id(dictate)));
  ASSERT_TRUE(eventually([&] { return chords->desktop_binding(dictate) == platform::DesktopBinding::NotBound; }, 20))
      << portal.calls();
}

TEST_F(Portal, ThePasteChordReachesTheDesktopsKeyboardAndConsentIsAskedAtStart) {
  const auto token = dir.path() / "data" / "portal-typing.token";
  {
    auto keys = platform::make_portal_key_synth(token);
    ASSERT_TRUE(platform::portal_keyboard_ready(*keys)) << portal->calls();
    ASSERT_TRUE(keys->post_paste(false));
    ASSERT_TRUE(keys->post_paste(true));
  }
  const auto calls = portal->calls();
  EXPECT_NE(calls.find("RemoteDesktop.SelectDevices types=1"), std::string::npos) << calls;
  EXPECT_NE(calls.find("RemoteDesktop.Start asked"), std::string::npos) << calls;
  // Ctrl+V, every key up again in reverse order; then Ctrl+Shift+V for a terminal.
  EXPECT_NE(calls.find("NotifyKeyboardKeysym 65507 1\nRemoteDesktop.NotifyKeyboardKeysym 118 1\n"
                       "RemoteDesktop.NotifyKeyboardKeysym 118 0\nRemoteDesktop.NotifyKeyboardKeysym 65507 0\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("NotifyKeyboardKeysym 65505 1\nRemoteDesktop.NotifyKeyboardKeysym 118 1"), std::string::npos)
      << calls;

  // Where the text is typed (KDE Plasma), each character is its key symbol, down and up.
  {
    auto keys = platform::make_portal_key_synth(token, true);
    ASSERT_TRUE(platform::portal_keyboard_ready(*keys));
    EXPECT_TRUE(keys->types_text());
    ASSERT_TRUE(keys->type_text("Hi!"));
    EXPECT_FALSE(keys->type_text("bell\x07"));
    // A character a layout may lack would be dropped by the desktop: nothing is typed.
    auto accented = keys->type_text("café");
    ASSERT_FALSE(accented);
    EXPECT_NE(accented.error().find("U+00E9"), std::string::npos) << accented.error();
  }
  const auto typed = portal->calls();
  EXPECT_NE(typed.find("NotifyKeyboardKeysym 72 1\nRemoteDesktop.NotifyKeyboardKeysym 72 0\n"
                       "RemoteDesktop.NotifyKeyboardKeysym 105 1\nRemoteDesktop.NotifyKeyboardKeysym 105 0\n"
                       "RemoteDesktop.NotifyKeyboardKeysym 33 1\nRemoteDesktop.NotifyKeyboardKeysym 33 0\n"),
            std::string::npos)
      << typed;
  EXPECT_EQ(typed.find("NotifyKeyboardKeysym 99 1"), std::string::npos) << "a refused text typed a key";

  // A second start: a portal that keeps consent (RemoteDesktop 2 and later) is handed the
  // token back and does not ask; this system's version keeps none and asks again.
  const auto version = platform::probe_portal(5000).remote_desktop;
  {
    auto keys = platform::make_portal_key_synth(token);
    ASSERT_TRUE(platform::portal_keyboard_ready(*keys));
  }
  const auto again = portal->calls();
  if (version >= 2) {
    EXPECT_NE(again.find("RemoteDesktop.Start restored"), std::string::npos) << again;
    EXPECT_TRUE(std::filesystem::exists(token));
    EXPECT_EQ(std::filesystem::status(token).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } else {
    EXPECT_EQ(again.find("persist_mode=2"), std::string::npos) << again;
    EXPECT_FALSE(std::filesystem::exists(token));
  }
}

TEST(PortalAbsent, NoPortalOnTheBusLeavesTheKeyboardSayingWhy) {
  testkit::TempDir dir;
  testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "nobus").string()).c_str());
  auto keys = platform::make_portal_key_synth(dir.path() / "t");
  auto r = keys->post_paste(false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("session bus"), std::string::npos) << r.error();
}

}  // namespace
