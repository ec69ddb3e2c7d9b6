#include "permissions/mic_auth.h"

#include "base/diagnostics.h"
#include "base/logging.h"

namespace permissions::mic_auth {
namespace {
constexpr std::string_view kTarget = "murmel::permissions::mic_auth";
}

std::string_view text(MicAuth m) {
  switch (m) {
    case MicAuth::NotDetermined: return "not_determined";
    case MicAuth::Restricted: return "restricted";
    case MicAuth::Denied: return "denied";
    case MicAuth::Authorized: return "authorized";
    case MicAuth::NoServer: return "no_server";
    case MicAuth::NoSource: return "no_source";
    case MicAuth::Busy: return "busy";
    case MicAuth::Silent: return "silent";
  }
  return "restricted";
}

MicAuth from_state(platform::MicState s) {
  using platform::MicState;
  switch (s) {
    case MicState::Ready: return MicAuth::Authorized;
    case MicState::Refused: return MicAuth::Denied;
    case MicState::NoServer: return MicAuth::NoServer;
    case MicState::NoSource: return MicAuth::NoSource;
    case MicState::Busy: return MicAuth::Busy;
    case MicState::Silent: return MicAuth::Silent;
  }
  return MicAuth::Restricted;
}

std::optional<platform::MicState> state_of(MicAuth m) {
  using platform::MicState;
  switch (m) {
    case MicAuth::Authorized: return MicState::Ready;
    case MicAuth::Denied: return MicState::Refused;
    case MicAuth::NoServer: return MicState::NoServer;
    case MicAuth::NoSource: return MicState::NoSource;
    case MicAuth::Busy: return MicState::Busy;
    case MicAuth::Silent: return MicState::Silent;
    default: return std::nullopt;
  }
}

MicAuth from_raw(std::int64_t raw) {
  if (raw >= 0 && raw <= 3) return static_cast<MicAuth>(raw);
  const std::string value = std::to_string(raw);
  base::diagnostics::emit(
      base::logging::Level::Error, kTarget, "mic_auth",
      "mic auth: AVAuthorizationStatus returned unknown value {value}; treating as Restricted (never as "
      "authorized)",
      {{"value", value}});
  return MicAuth::Restricted;
}

MicAuth authorization_status(platform::PrivacyProbes& probes) {
  return from_state(platform::mic_state(probes.microphone(), platform::LAST_STREAM_SEEN.load()));
}

void request_access(platform::PrivacyProbes& probes, base::events::Emitter* emitter, std::string_view wording) {
  const auto status = text(authorization_status(probes));
  // The wording is one of two fixed templates with a single "{}".
  std::string line(wording);
  if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, status);
  base::logging::info(kTarget, "{}", line);
  if (emitter) emitter->emit("microphone-status", std::string(status));  // a failed emit is dropped
}

}  // namespace permissions::mic_auth

namespace permissions::os_version_gate {

SystemAudioGate system_audio_gate_now(platform::PrivacyProbes& probes) {
  return {probes.system_audio_readable(), 0, 0, 0};
}

}  // namespace permissions::os_version_gate
