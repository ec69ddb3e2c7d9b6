#pragma once
// The capture engine's system-audio tap on this system: the tap thread, the pump into
// track 1, the tap's liveness in the session's watchdog, and the permission belief the
// pump forms. Also the set-up run's short probe tap.
#include <expected>
#include <memory>
#include <string>

#include "meetings/capture_engine.h"
#include "meetings/tap_pump.h"

namespace meetings::meeting_control {

// Opens the sound server's tap, waiting for the tap thread's answer; the error is the
// tap's own sentence.
std::expected<std::shared_ptr<SystemAudioTap>, std::string> open_meeting_tap(
    meetings::SystemTapThread::Opener opener = syscapture::imp::start_system_tap);

// The set-up run's probe over the sound server.
PrewarmProbe probe_system_audio();

}  // namespace meetings::meeting_control
