#include "platform/mic_state.h"

#include <fmt/format.h>

namespace platform {

MicState mic_state(MicAccess access, StreamSeen seen) {
  switch (access) {
    case MicAccess::NoServer:
      return MicState::NoServer;
    case MicAccess::Refused:
      return MicState::Refused;
    case MicAccess::NoSource:
      return MicState::NoSource;
    case MicAccess::Ready:
      break;
  }
  switch (seen) {
    case StreamSeen::Busy:
      return MicState::Busy;
    case StreamSeen::Silence:
      return MicState::Silent;
    default:
      return MicState::Ready;
  }
}

std::string_view mic_state_word(MicState s) {
  switch (s) {
    case MicState::Ready:
      return "authorized";
    case MicState::NoServer:
      return "no_server";
    case MicState::Refused:
      return "denied";
    case MicState::NoSource:
      return "no_source";
    case MicState::Busy:
      return "busy";
    case MicState::Silent:
      return "silent";
  }
  return "denied";
}

bool mic_state_usable(MicState s) {
  return s == MicState::Ready || s == MicState::Silent;
}

std::string_view mic_state_note(MicState s) {
  switch (s) {
    case MicState::Ready:
      return "Mic ready";
    case MicState::NoServer:
      return "No sound server";
    case MicState::Refused:
      return "Mic refused";
    case MicState::NoSource:
      return "No microphone";
    case MicState::Busy:
      return "Mic busy";
    case MicState::Silent:
      return "Mic silent";
  }
  return "Mic refused";
}

std::string mic_state_hint(MicState s, std::string_view p) {
  constexpr std::string_view kSound = "your desktop's Sound settings (or in pavucontrol)";
  switch (s) {
    case MicState::Ready:
      return fmt::format("The sound server offers a microphone to {}.", p);
    case MicState::NoServer:
      return fmt::format(
          "No sound server answers, so {} has nothing to record from. Start PipeWire's pulse server or PulseAudio "
          "(systemctl --user start pipewire-pulse, or pulseaudio --start), then try again.",
          p);
    case MicState::Refused:
      return fmt::format(
          "The sound server refused {0}'s connection. Check that {0} runs as your own user and that the sound "
          "server's access cookie is readable, then try again.",
          p);
    case MicState::NoSource:
      return fmt::format(
          "The sound server has no microphone — none is plugged in, or only the speakers' monitor is offered. Plug "
          "one in, or choose one as the input in {}.",
          kSound);
    case MicState::Busy:
      return fmt::format(
          "The microphone is busy — another program holds the device. Close that program, or choose another input "
          "in {}, then try again.",
          kSound);
    case MicState::Silent:
      return fmt::format(
          "The microphone gave only silence on the last take — it may be muted or turned all the way down. Unmute it "
          "or raise its level in {}, then try again.",
          kSound);
  }
  return {};
}

}  // namespace platform
