#pragma once
// The microphone authorization as the pages and the take see it, and the system-audio
// gate the meeting side asks before recording what the speakers play.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/events.h"
#include "platform/privacy_probes.h"

namespace permissions::mic_auth {

enum class MicAuth { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// "not_determined", "restricted", "denied", "authorized".
std::string_view text(MicAuth m);
// 0..3 map to the variants; anything else is recorded as an error and reads as
// restricted, never as authorized.
MicAuth from_raw(std::int64_t raw);

// Authorized unless the sound server refuses us; never prompts, never records.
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
