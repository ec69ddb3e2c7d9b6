#include "platform/session.h"

#include <gio/gio.h>

#include <cstdlib>

#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/wayland_keyboard.h"

namespace platform {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

bool set(const EnvReader& env, std::string_view key) {
  auto v = env(key);
  return v && !v->empty();
}

// The "version" property of one portal interface; 0 when the portal has no such
// interface (no backend of this desktop implements it) or did not answer.
std::uint32_t interface_version(GDBusConnection* bus, const char* iface, int timeout_ms, bool& answered) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", iface, "version"), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
  if (!reply) {
    // An unknown interface or property is an answer; no service or a timeout is not.
    if (err && (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
                g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)))
      answered = true;
    if (err) g_error_free(err);
    return 0;
  }
  answered = true;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::uint32_t v = 0;
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) v = g_variant_get_uint32(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  return v;
}

}  // namespace

EnvReader process_env() {
  return [](std::string_view key) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(key).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

SessionInfo classify_session(const EnvReader& env, const PortalFacts& portal, bool virtual_keyboard) {
  SessionInfo s;
  s.portal = portal;
  s.has_x_display = set(env, "DISPLAY");
  const std::string type = base::text::ascii_lower(env("XDG_SESSION_TYPE").value_or(""));
  // A compositor socket says Wayland even where the session type was not exported
  // (a compositor started by hand); an explicit "x11" wins over a stray socket name.
  const bool wayland = type == "wayland" || (type != "x11" && set(env, "WAYLAND_DISPLAY"));
  if (wayland)
    s.server = s.has_x_display ? DisplayServer::XWayland : DisplayServer::Wayland;
  else if (s.has_x_display)
    s.server = DisplayServer::X11;
  else
    s.server = DisplayServer::None;
  if (auto d = env("XDG_CURRENT_DESKTOP"); d && !d->empty()) {
    s.desktop = d->substr(0, d->find(':'));
  } else if (set(env, "SWAYSOCK")) {
    s.desktop = "sway";
  } else if (set(env, "HYPRLAND_INSTANCE_SIGNATURE")) {
    s.desktop = "Hyprland";
  }
  switch (s.server) {
    case DisplayServer::X11:
      s.keys = KeyMechanism::X11Grabs;
      s.paste = PasteMechanism::XTest;
      s.frontmost_from_x11 = true;
      break;
    case DisplayServer::XWayland:
    case DisplayServer::Wayland:
      // X grabs and XTest on XWayland see and reach only X windows: the portal's
      // interfaces are the way to every window; without them the desktop's bindings, and
      // the compositor's own virtual keyboard where it offers one.
      s.keys = portal.global_shortcuts > 0 ? KeyMechanism::PortalShortcuts : KeyMechanism::CommandLine;
      s.paste = portal.remote_desktop > 0 ? PasteMechanism::PortalRemoteDesktop
                : virtual_keyboard        ? PasteMechanism::VirtualKeyboard
                                          : PasteMechanism::CopyOnly;
      s.frontmost_from_x11 = s.server == DisplayServer::XWayland;
      break;
    case DisplayServer::None:
      s.keys = KeyMechanism::CommandLine;
      s.paste = PasteMechanism::CopyOnly;
      break;
  }
  return s;
}

PortalFacts probe_portal(int timeout_ms) {
  PortalFacts f;
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    if (err) g_error_free(err);
    return f;
  }
  // A private connection: the probe neither shares nor closes the process's bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!bus) {
    if (err) g_error_free(err);
    return f;
  }
  bool answered = false;
  f.global_shortcuts = interface_version(bus, "org.freedesktop.portal.GlobalShortcuts", timeout_ms, answered);
  if (answered) f.remote_desktop = interface_version(bus, "org.freedesktop.portal.RemoteDesktop", timeout_ms, answered);
  f.reachable = answered;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return f;
}

SessionInfo detect_session() {
  const auto env = process_env();
  auto s = classify_session(env, {});
  if (s.wayland()) {
    const auto portal = probe_portal();
    s = classify_session(env, portal, portal.remote_desktop == 0 && set(env, "WAYLAND_DISPLAY") &&
                                          wayland_offers_virtual_keyboard());
  }
  return s;
}

std::string_view name(DisplayServer s) {
  switch (s) {
    case DisplayServer::X11: return "X11";
    case DisplayServer::XWayland: return "Wayland (XWayland)";
    case DisplayServer::Wayland: return "Wayland";
    case DisplayServer::None: break;
  }
  return "no display";
}

std::string_view name(KeyMechanism k) {
  switch (k) {
    case KeyMechanism::X11Grabs: return "X11 key grabs";
    case KeyMechanism::PortalShortcuts: return "desktop portal GlobalShortcuts";
    case KeyMechanism::CommandLine: break;
  }
  return "desktop key bindings (murmel --ptt)";
}

std::string_view name(PasteMechanism p) {
  switch (p) {
    case PasteMechanism::XTest: return "XTest";
    case PasteMechanism::PortalRemoteDesktop: return "desktop portal RemoteDesktop";
    case PasteMechanism::VirtualKeyboard: return "compositor virtual keyboard";
    case PasteMechanism::CopyOnly: break;
  }
  return "copy only";
}

std::string describe(const SessionInfo& s) {
  return fmt::format("session={} desktop={} portal={} global_shortcuts=v{} remote_desktop=v{} keys={} paste={}",
                     name(s.server), s.desktop.empty() ? "unknown" : s.desktop, s.portal.reachable ? "yes" : "no",
                     s.portal.global_shortcuts, s.portal.remote_desktop, name(s.keys), name(s.paste));
}

namespace {

std::mutex g_words_mu;
std::optional<SessionInfo> g_words;

std::string desktop_name(const SessionInfo& s) { return s.desktop.empty() ? std::string("this desktop") : s.desktop; }

// The desktop's name where it opens a sentence.
std::string desktop_opening(const SessionInfo& s) {
  std::string name = desktop_name(s);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace

std::string keys_steps(const SessionInfo& s, std::string_view p) {
  switch (s.keys) {
    case KeyMechanism::X11Grabs:
      return fmt::format("Key events reach {0} from the X server: no settings panel switches them. Restart {0} once "
                         "the X server runs.",
                         p);
    case KeyMechanism::PortalShortcuts:
      return fmt::format(
          "Key events reach {0} through the desktop's shortcut service (the desktop portal's GlobalShortcuts): allow "
          "{0}'s shortcuts when {1} asks, or give them keys in its Keyboard Shortcuts settings.",
          p, desktop_name(s));
    case KeyMechanism::CommandLine: break;
  }
  return fmt::format(
      "{1} offers {0} no shortcut service (the desktop portal's GlobalShortcuts is missing): bind a key in {2}'s own "
      "keyboard settings to run \"murmel --ptt press\" when it goes down and \"murmel --ptt release\" when it comes "
      "up; the Shortcut tab shows the lines.",
      p, desktop_opening(s), desktop_name(s));
}

std::string keys_not_delivering(const SessionInfo& s, std::string_view p) {
  switch (s.keys) {
    case KeyMechanism::X11Grabs:
      return fmt::format("the X server has not delivered a key event to {} yet (press the key once)", p);
    case KeyMechanism::PortalShortcuts:
      return fmt::format("the desktop's shortcut service has not delivered a shortcut to {} yet (allow its shortcuts "
                         "when the desktop asks)",
                         p);
    case KeyMechanism::CommandLine: break;
  }
  return fmt::format("{} has no shortcut service for {} (the desktop portal's GlobalShortcuts is missing): keys reach "
                     "it only through a key binding that runs murmel --ptt",
                     desktop_name(s), p);
}

std::optional<std::string> typing_missing(const SessionInfo& s, std::string_view p) {
  if (s.paste != PasteMechanism::CopyOnly) return std::nullopt;
  return fmt::format(
      "{1} offers {0} no way to type into other applications (the desktop portal's RemoteDesktop is missing), so "
      "each transcript is copied and waits on the clipboard: paste it with Ctrl+V.",
      p, desktop_opening(s));
}

std::string keys_mechanism_line(const SessionInfo& s) {
  std::string line = fmt::format("Keys: {} ({}).", name(s.keys), name(s.server));
  if (s.wayland() && s.keys == KeyMechanism::CommandLine) line += " Missing: the desktop portal's GlobalShortcuts.";
  if (s.wayland() && s.paste == PasteMechanism::CopyOnly) line += " Missing: the desktop portal's RemoteDesktop.";
  return line;
}

void install_session_words(const SessionInfo& s) {
  std::lock_guard lk(g_words_mu);
  g_words = s;
}

SessionInfo session_words() {
  std::lock_guard lk(g_words_mu);
  if (g_words) return *g_words;
  SessionInfo x11;
  x11.server = DisplayServer::X11;
  x11.keys = KeyMechanism::X11Grabs;
  x11.paste = PasteMechanism::XTest;
  x11.frontmost_from_x11 = true;
  return x11;
}

}  // namespace platform
