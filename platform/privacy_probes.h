#pragma once
// The desktop's answers about what this process may do: read the focused element
// (accessibility bus), listen to key events, synthesize input, record from the
// microphone, and read system audio. Each answer is a fresh question to the desktop;
// nothing here prompts the user or opens a recording stream.
#include <memory>
#include <optional>
#include <string>

#include "platform/mic_state.h"

namespace platform {


class PrivacyProbes {
 public:
  virtual ~PrivacyProbes() = default;
  // The accessibility bus answers.
  virtual bool accessibility() = 0;
  // Raw key events can be selected on the display's root window.
  virtual bool listen_events() = 0;
  // The display accepts synthesized input.
  virtual bool post_events() = 0;
  virtual MicAccess microphone() = 0;
  // A source that records what the speakers play can be read.
  virtual bool system_audio_readable() = 0;
  // A default input device exists.
  virtual bool input_device_present() = 0;
};

// The desktop this process runs on: X11 (XInput2, XTest), the accessibility bus on the
// session D-Bus, and the PulseAudio server.
std::shared_ptr<PrivacyProbes> make_desktop_privacy_probes();

}  // namespace platform
