#pragma once
// The desktop's mechanisms for this process, chosen once at start-up from the session
// record: the push-to-talk listener and the chords, the keys that paste, the application
// in front, and the probes that say which of them work. The one record production code
// takes them from.
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/accessibility.h"
#include "platform/event_tap.h"
#include "platform/global_shortcuts.h"
#include "platform/pasteboard.h"
#include "platform/privacy_probes.h"
#include "platform/session.h"

namespace platform {

struct SessionDesktop {
  SessionInfo session;
  // None: no listener here (the desktop's own key bindings run `murmel --ptt`).
  std::shared_ptr<EventTap> tap;
  std::shared_ptr<GlobalShortcuts> shortcuts;
  // None: nothing can type into other applications; takes end in the copy card.
  std::shared_ptr<KeySynth> keys;
  // The clipboard the paste goes through; none: the toolkit's own.
  std::shared_ptr<Pasteboard> board;
  std::shared_ptr<FrontmostApp> front;
  std::shared_ptr<PrivacyProbes> probes;
};

// `post` hands chord edges to the main thread; `has_windows`: the X mechanisms need the
// program's own X connection (the shell's windows). The typing consent's token is kept
// in `data_root`.
SessionDesktop make_session_desktop(const SessionInfo& session, const std::filesystem::path& data_root,
                                    std::function<void(std::function<void()>)> post, bool has_windows);

// The probes over `inner` (the accessibility bus, the sound server), with the listen and
// typing answers of the session's mechanisms.
std::shared_ptr<PrivacyProbes> make_session_probes(std::shared_ptr<PrivacyProbes> inner, const SessionInfo& session,
                                                   std::function<bool()> keys_bound, std::shared_ptr<KeySynth> keys);

}  // namespace platform
