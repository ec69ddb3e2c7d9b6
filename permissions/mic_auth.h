#pragma once
// The microphone authorization as the pages and the take see it, and the system-audio
// gate the meeting side asks before recording what the speakers play.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/events.h"
#include "platform/privacy_probes.h"

namespace permissions::mic_auth {

// The first four are the grant's own answers; the rest say why a sound server that
// cannot refuse us still gives us no microphone.
enum class MicAuth {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  Authorized = 3,
  NoServer = 4,
  NoSource = 5,
  Busy = 6,
  Silent = 7,
};

// "not_determined", "restricted", "denied", "authorized", "no_server", "no_source",
// "busy", "silent".
std::string_view text(MicAuth m);
// 0..3 map to the variants; anything else is recorded as an error and reads as
// restricted, never as authorized.
MicAuth from_raw(std::int64_t raw);

MicAuth from_state(platform::MicState s);
// The desktop's state behind a status; nothing for not_determined and restricted.
std::optional<platform::MicState> state_of(MicAuth m);

// Authorized only when the sound server answered and offers a microphone, and the last
// stream did not show it busy or silent; never prompts, never records.
MicAuth authorization_status(platform::PrivacyProbes& probes);

// Reads the status, logs it with the caller's wording ("mic auth: the sound server answered {}" or
// "mic gate: the sound server answered {}") and emits "microphone-status" with it. Nothing on this
// desktop shows a prompt, so the answer is reported at once.
void request_access(platform::PrivacyProbes& probes, base::events::Emitter* emitter, std::string_view wording);

}  // namespace permissions::mic_auth

namespace permissions::os_version_gate {

struct SystemAudioGate {
  bool open = false;
  // The version read when blocked; this desktop has none to read, so 0.0.0.
  std::uint32_t major = 0, minor = 0, patch = 0;
  bool operator==(const SystemAudioGate&) const = default;
};

// Open when a monitor source of the sound server can be read, else Blocked 0.0.0.
SystemAudioGate system_audio_gate_now(platform::PrivacyProbes& probes);

}  // namespace permissions::os_version_gate
