#include "platform/session_desktop.h"

#include <unistd.h>

#include <filesystem>

#include "base/logging.h"
#include "platform/portal_desktop.h"
#include "platform/wayland_clipboard.h"
#include "platform/wayland_keyboard.h"

namespace platform {
namespace {

constexpr std::string_view kTarget = "murmel::desktop";

class SessionProbes final : public PrivacyProbes {
 public:
  SessionProbes(std::shared_ptr<PrivacyProbes> inner, SessionInfo s, std::function<bool()> keys_bound,
                std::shared_ptr<KeySynth> keys)
      : inner_(std::move(inner)), s_(std::move(s)), keys_bound_(std::move(keys_bound)), keys_(std::move(keys)) {}

  bool accessibility() override { return inner_->accessibility(); }
  bool listen_events() override {
    switch (s_.keys) {
      case KeyMechanism::X11Grabs: return inner_->listen_events();
      case KeyMechanism::PortalShortcuts: return keys_bound_ && keys_bound_();
      case KeyMechanism::CommandLine: break;
    }
    return false;
  }
  bool post_events() override {
    switch (s_.paste) {
      case PasteMechanism::XTest: return inner_->post_events();
      case PasteMechanism::PortalRemoteDesktop: return keys_ && portal_keyboard_ready(*keys_).has_value();
      case PasteMechanism::VirtualKeyboard: return keys_ != nullptr;
      case PasteMechanism::CopyOnly: break;
    }
    return false;
  }
  MicAccess microphone() override { return inner_->microphone(); }
  bool system_audio_readable() override { return inner_->system_audio_readable(); }
  bool input_device_present() override { return inner_->input_device_present(); }

 private:
  std::shared_ptr<PrivacyProbes> inner_;
  SessionInfo s_;
  std::function<bool()> keys_bound_;
  std::shared_ptr<KeySynth> keys_;
};

// sway's IPC socket: the one it exports to what it starts, else, in a sway session started
// otherwise, the one it keeps in the runtime folder for this user.
std::string sway_socket(const SessionInfo& session) {
  const auto env = process_env();
  if (auto s = env("SWAYSOCK"); s && !s->empty()) return *s;
  if (session.desktop != "sway") return {};
  const auto run = env("XDG_RUNTIME_DIR");
  if (!run || run->empty()) return {};
  const std::string prefix = "sway-ipc." + std::to_string(::getuid()) + ".";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(*run, ec)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".sock") && e.is_socket(ec)) return e.path().string();
  }
  return {};
}

}  // namespace

std::shared_ptr<PrivacyProbes> make_session_probes(std::shared_ptr<PrivacyProbes> inner, const SessionInfo& session,
                                                   std::function<bool()> keys_bound, std::shared_ptr<KeySynth> keys) {
  return std::make_shared<SessionProbes>(std::move(inner), session, std::move(keys_bound), std::move(keys));
}

SessionDesktop make_session_desktop(const SessionInfo& session, const std::filesystem::path& data_root,
                                    std::function<void(std::function<void()>)> post, bool has_windows) {
  SessionDesktop d;
  d.session = session;
  std::function<bool()> keys_bound;
  switch (session.keys) {
    case KeyMechanism::X11Grabs:
      if (has_windows) {
        d.tap = make_x11_event_tap();
        d.shortcuts = make_x11_global_shortcuts(post);
      }
      break;
    case KeyMechanism::PortalShortcuts:
      if (auto s = PortalShortcutSession::open()) {
        d.tap = make_portal_event_tap(*s);
        d.shortcuts = make_portal_global_shortcuts(*s, post);
        keys_bound = [weak = std::weak_ptr<PortalShortcutSession>(*s)] {
          auto strong = weak.lock();
          return strong && strong->binding_of(kPortalPtt) == DesktopBinding::Bound;
        };
      } else {
        base::logging::warn(kTarget, "the desktop's shortcut service cannot be reached: {}", s.error());
      }
      break;
    case KeyMechanism::CommandLine: break;
  }
  switch (session.paste) {
    case PasteMechanism::XTest: d.keys = make_xtest_keys(); break;
    case PasteMechanism::PortalRemoteDesktop:
      // KWin lets no window without the keyboard focus own the clipboard: the text is typed.
      d.keys = make_portal_key_synth(data_root / "desktop-typing.token", session.desktop == "KDE");
      break;
    case PasteMechanism::VirtualKeyboard:
      // Owning the clipboard through data control, the whole text lands in one paste;
      // typed key by key, the focused application takes it a key at a time.
      if (auto board = make_data_control_pasteboard()) {
        d.board = *board;
        d.keys = make_virtual_keyboard_keys(false);
      } else {
        base::logging::warn(kTarget, "the text will be typed key by key: {}", board.error());
        d.keys = make_virtual_keyboard_keys(true);
      }
      break;
    case PasteMechanism::CopyOnly: break;
  }
  if (session.server == DisplayServer::X11)
    d.front = make_x11_frontmost();
  else if (session.frontmost_from_x11)
    d.front = make_layered_frontmost(make_atspi_frontmost(), make_x11_frontmost());
  else
    d.front = make_atspi_frontmost();
  // sway knows its focused window even where no toolkit marks one active (a seat with no
  // keyboard of its own): it answers first.
  if (session.wayland())
    if (auto sway = make_sway_frontmost(sway_socket(session)))
      d.front = make_layered_frontmost(std::move(sway), d.front);
  d.probes = make_session_probes(make_desktop_privacy_probes(), session, std::move(keys_bound), d.keys);
  return d;
}

}  // namespace platform
