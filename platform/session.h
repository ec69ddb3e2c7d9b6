#pragma once
// What kind of desktop session the program runs in, read once at start-up: the display
// server (an X server, a Wayland compositor, or a Wayland compositor with the program on
// its X server), the desktop's name, and what the desktop portal offers. The mechanisms
// for keys, paste and the focused application are chosen from this one record; every
// user-facing sentence about them is made from it too.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class DisplayServer {
  X11,       // an X session: no Wayland compositor
  XWayland,  // a Wayland session, the program on the compositor's X server
  Wayland,   // a Wayland session, no X server for the program
  None,      // neither (a console, a service)
};

// The desktop portal's interfaces as the session bus offers them; version 0: absent.
struct PortalFacts {
  bool reachable = false;  // the portal service answered at all
  std::uint32_t global_shortcuts = 0;
  std::uint32_t remote_desktop = 0;
};

// How system-wide keys reach the program.
enum class KeyMechanism {
  X11Grabs,         // XInput2 raw events and key grabs on the X server
  PortalShortcuts,  // the desktop portal's GlobalShortcuts
  CommandLine,      // the desktop's own key bindings run `murmel --ptt …`
};

// How a take is typed into the focused application.
enum class PasteMechanism {
  XTest,                // synthesized keys on the X server
  PortalRemoteDesktop,  // the desktop portal's RemoteDesktop keyboard
  VirtualKeyboard,      // the compositor's virtual keyboard (wlroots compositors) types the text itself
  CopyOnly,             // nothing can type: the text waits on the clipboard
};

struct SessionInfo {
  DisplayServer server = DisplayServer::None;
  std::string desktop;  // first entry of XDG_CURRENT_DESKTOP ("GNOME", "KDE", "sway"), may be empty
  bool has_x_display = false;  // DISPLAY is set
  PortalFacts portal;
  KeyMechanism keys = KeyMechanism::CommandLine;
  PasteMechanism paste = PasteMechanism::CopyOnly;
  // The application in front comes from the X server's active window (X11, XWayland);
  // on Wayland only the accessibility bus knows it.
  bool frontmost_from_x11 = false;

  bool wayland() const { return server == DisplayServer::XWayland || server == DisplayServer::Wayland; }
};

using EnvReader = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
EnvReader process_env();

// The record for an environment, what the portal offers and whether the compositor offers
// a virtual keyboard (zwp_virtual_keyboard_manager_v1): pure, for tests.
SessionInfo classify_session(const EnvReader& env, const PortalFacts& portal, bool virtual_keyboard = false);

// Asks the session bus's desktop portal for the versions of its GlobalShortcuts and
// RemoteDesktop interfaces (starting the service when the bus can), within `timeout_ms`.
// Never on the main thread of a running loop: it waits for the answer.
PortalFacts probe_portal(int timeout_ms = 5000);

// The record of this process: the environment, and the portal and the compositor's
// registry when the session is Wayland (an X session keeps its X mechanisms and asks the
// portal nothing).
SessionInfo detect_session();

// The sentences the status, the hotkey table and the permission rows say about the
// session's mechanisms, in the product's words (`product` names the running copy).
// What to do so that the push-to-talk key and the chords reach the program.
std::string keys_steps(const SessionInfo& s, std::string_view product);
// Why no key event has reached the program yet.
std::string keys_not_delivering(const SessionInfo& s, std::string_view product);
// What typing into other applications needs, or none when the session can type.
std::optional<std::string> typing_missing(const SessionInfo& s, std::string_view product);
// The hotkey table's line: the mechanism in use, and what is missing.
std::string keys_mechanism_line(const SessionInfo& s);

// The words above are said about the record installed here at start-up (the texts are
// made far from where the record is kept); before that, about an X11 session.
void install_session_words(const SessionInfo& s);
SessionInfo session_words();

// Names for logs and reports ("Wayland (XWayland)", "portal GlobalShortcuts v1").
std::string_view name(DisplayServer s);
std::string_view name(KeyMechanism k);
std::string_view name(PasteMechanism p);
// One log line: server, desktop, portal versions, chosen mechanisms.
std::string describe(const SessionInfo& s);

}  // namespace platform
