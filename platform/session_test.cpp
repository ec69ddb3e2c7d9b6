#include "platform/session.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/testkit/testkit.h"

namespace {

using platform::DisplayServer;
using platform::KeyMechanism;
using platform::PasteMechanism;

platform::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Session, TheEnvironmentAndThePortalChooseTheMechanisms) {
  const platform::PortalFacts both{true, 1, 2};
  const platform::PortalFacts none{true, 0, 0};
  struct Case {
    std::map<std::string, std::string> env;
    platform::PortalFacts portal;
    DisplayServer server;
    KeyMechanism keys;
    PasteMechanism paste;
    bool x_front;
    std::string desktop;
    bool virtual_keyboard = false;  // the compositor offers one
  } cases[] = {
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "XFCE"}}, none, DisplayServer::X11,
       KeyMechanism::X11Grabs, PasteMechanism::XTest, true, "XFCE"},
      // A stray socket name does not outvote an X session.
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, both, DisplayServer::X11,
       KeyMechanism::X11Grabs, PasteMechanism::XTest, true, ""},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, both,
       DisplayServer::XWayland, KeyMechanism::PortalShortcuts, PasteMechanism::PortalRemoteDesktop, true, "KDE"},
      {{{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, both, DisplayServer::Wayland,
       KeyMechanism::PortalShortcuts, PasteMechanism::PortalRemoteDesktop, false, "ubuntu"},
      {{{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/run/sway.sock"}}, none, DisplayServer::Wayland,
       KeyMechanism::CommandLine, PasteMechanism::CopyOnly, false, "sway"},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, platform::PortalFacts{}, DisplayServer::XWayland,
       KeyMechanism::CommandLine, PasteMechanism::CopyOnly, true, ""},
      {{}, both, DisplayServer::None, KeyMechanism::CommandLine, PasteMechanism::CopyOnly, false, ""},
      // A wlroots compositor's virtual keyboard types where the portal has no keyboard;
      // the portal's keyboard wins where both are there, and X keeps XTest.
      {{{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/run/sway.sock"}}, none, DisplayServer::Wayland,
       KeyMechanism::CommandLine, PasteMechanism::VirtualKeyboard, false, "sway", true},
      {{{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, both, DisplayServer::Wayland,
       KeyMechanism::PortalShortcuts, PasteMechanism::PortalRemoteDesktop, false, "KDE", true},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, none, DisplayServer::X11, KeyMechanism::X11Grabs,
       PasteMechanism::XTest, true, "", true},
  };
  for (const auto& c : cases) {
    const auto s = platform::classify_session(env_of(c.env), c.portal, c.virtual_keyboard);
    const auto line = platform::describe(s);
    EXPECT_EQ(s.server, c.server) << line;
    EXPECT_EQ(s.keys, c.keys) << line;
    EXPECT_EQ(s.paste, c.paste) << line;
    EXPECT_EQ(s.frontmost_from_x11, c.x_front) << line;
    EXPECT_EQ(s.desktop, c.desktop) << line;
  }
}

TEST(Session, EachMechanismIsNamedAndNoSentenceAsksForAnotherSession) {
  const platform::PortalFacts both{true, 1, 1};
  const platform::PortalFacts none{true, 0, 0};
  const auto x11 = platform::classify_session(env_of({{"DISPLAY", ":0"}}), none);
  const auto portal = platform::classify_session(env_of({{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "KDE"}}), both);
  const auto bare = platform::classify_session(env_of({{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "sway"}}), none);
  const auto wlr =
      platform::classify_session(env_of({{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "sway"}}), none, true);
  for (const auto& s : {x11, portal, bare, wlr}) {
    const std::string all = platform::keys_steps(s, "Zodezo") + platform::keys_not_delivering(s, "Zodezo") +
                            platform::typing_missing(s, "Zodezo").value_or("") + platform::keys_mechanism_line(s);
    EXPECT_NE(all.find("Zodezo"), std::string::npos) << all;
    for (const char* word : {"Xorg", "Sign in", "log out", "X11 session"}) EXPECT_EQ(all.find(word), std::string::npos) << all;
  }
  EXPECT_NE(platform::keys_steps(portal, "Zodezo").find("GlobalShortcuts"), std::string::npos);
  EXPECT_FALSE(platform::typing_missing(portal, "Zodezo"));
  // Where the desktop has neither service, both are named as missing.
  EXPECT_NE(platform::keys_steps(bare, "Zodezo").find("murmel --ptt press"), std::string::npos);
  EXPECT_NE(platform::typing_missing(bare, "Zodezo").value_or("").find("RemoteDesktop is missing"), std::string::npos);
  EXPECT_NE(platform::keys_mechanism_line(bare).find("Missing: the desktop portal's GlobalShortcuts."), std::string::npos);
  EXPECT_NE(platform::keys_mechanism_line(bare).find("Missing: the desktop portal's RemoteDesktop."), std::string::npos);
  // The compositor's virtual keyboard types: nothing is missing for typing, and the log
  // line names it.
  EXPECT_FALSE(platform::typing_missing(wlr, "Zodezo"));
  EXPECT_EQ(platform::keys_mechanism_line(wlr).find("RemoteDesktop"), std::string::npos);
  EXPECT_NE(platform::describe(wlr).find("paste=compositor virtual keyboard"), std::string::npos)
      << platform::describe(wlr);
}

TEST(Session, APortalThatIsNotThereIsReportedUnreachable) {
  // A bus address where nothing listens: the probe answers at once, with nothing.
  testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murmel-test-bus");
  const auto f = platform::probe_portal(500);
  EXPECT_FALSE(f.reachable);
  EXPECT_EQ(f.global_shortcuts, 0u);
  EXPECT_EQ(f.remote_desktop, 0u);
}

}  // namespace
