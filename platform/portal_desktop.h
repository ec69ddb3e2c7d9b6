#pragma once
// The desktop portal (org.freedesktop.portal.Desktop on the session bus) as the key and
// paste seams need it on Wayland: GlobalShortcuts for the push-to-talk key and the chords,
// RemoteDesktop's keyboard for the paste chord. One connection of its own, served by a
// thread of its own with its own GLib main context, so nothing here waits on the main
// loop or blocks it; edges reach their handlers through the owner's `post`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_tap.h"
#include "platform/global_shortcuts.h"
#include "platform/pasteboard.h"

namespace platform {


// One shortcut of the program's set, as the portal binds it.
struct PortalShortcut {
  std::string id;
  std::string description;
  std::string preferred_trigger;  // the shortcuts spec's form: "CTRL+ALT+LOGO+space"; may be empty
};

// What the desktop bound: the id and the trigger it shows for it ("Ctrl+Alt+Space").
struct BoundShortcut {
  std::string id;
  std::string trigger;
};

// The ids of the push-to-talk shortcuts.
inline constexpr std::string_view kPortalPtt = "push-to-talk";
inline constexpr std::string_view kPortalPttCommand = "push-to-talk-command";
inline constexpr std::string_view kPortalCancel = "cancel-take";

// A GlobalShortcuts session of the portal, bound once and kept; a new set replaces it.
class PortalShortcutSession {
 public:
  // Null with the reason when the bus cannot be reached.
  static std::expected<std::shared_ptr<PortalShortcutSession>, std::string> open();
  ~PortalShortcutSession();
  // Binds `shortcuts` (closing an earlier session first: the portal binds a session once).
  // Waits for the desktop's answer, which may be a dialog the user answers.
  std::expected<std::vector<BoundShortcut>, std::string> bind(std::vector<PortalShortcut> shortcuts);
  // Adds (or drops) one shortcut of the set; the set is bound again once the changes of
  // a moment have settled, so that shortcuts added together are asked for once.
  void want(const PortalShortcut& shortcut, bool on);
  // Sees every Activated (true) and Deactivated (false), with the desktop's timestamp in
  // ms, on the portal's thread.
  void add_edge_handler(std::function<void(const std::string& id, bool active, std::uint64_t stamp_ms)> h);
  std::vector<BoundShortcut> bound() const;
  // What the desktop said of one shortcut of the set: bound to a key, left out (or listed
  // with no key), or not yet said.
  DesktopBinding binding_of(std::string_view id) const;

  struct Impl;

 private:
  explicit PortalShortcutSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The push-to-talk tap over the portal's shortcuts: the push-to-talk shortcut held is the
// fn bit (with Control, so every binding of the key counts it), the command shortcut adds
// the command and option bits, the cancel shortcut is a key that types.
std::shared_ptr<EventTap> make_portal_event_tap(std::shared_ptr<PortalShortcutSession> session);

// The chords over the same session: every change of the set is bound again, after a
// short settling time so that the chords registered together are asked for once.
std::shared_ptr<GlobalShortcuts> make_portal_global_shortcuts(std::shared_ptr<PortalShortcutSession> session,
                                                              std::function<void(std::function<void()>)> post);

// The portal's trigger text of a chord ("CTRL+ALT+LOGO+space"), and its shortcut id.
std::string portal_trigger(const KeyChord& chord);
std::string portal_chord_id(const KeyChord& chord);

// The paste chord through a RemoteDesktop session's keyboard. The session is started at
// once (the desktop may ask the user) and kept. Where the portal keeps consent (version 2
// and later) its restore token lives in `token_file` (0600, written atomically) and the
// next start hands it back, so the user is asked once. With `type_keysyms` the text itself
// is typed as key symbols through that keyboard instead of pasted: on a desktop where a
// window without the keyboard focus cannot own the clipboard (KDE Plasma).
std::shared_ptr<KeySynth> make_portal_key_synth(std::filesystem::path token_file, bool type_keysyms = false);

// Whether the RemoteDesktop session is started and can type, for the report; the text
// says why not.
std::expected<void, std::string> portal_keyboard_ready(KeySynth& keys);

}  // namespace platform
