#pragma once
// The microphone as this desktop offers it: what the sound server answered (no server,
// a refusal, no source that is a microphone) and what the last recording stream showed
// (nothing but silence, a device another program holds). Each state has its word for the
// pages, a short pill note and a sentence that says what the person can do.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// What the sound server says about recording from the microphone.
enum class MicAccess {
  Ready,     // the server let us in and its default source is a microphone
  NoServer,  // no sound server answered
  Refused,   // the server refused our connection
  NoSource,  // the server answered, but its default source is missing or hears the speakers
};

// What the last recording stream showed of the microphone.
enum class StreamSeen : std::uint8_t {
  Nothing,  // no stream since start-up
  Sound,    // a stream delivered something other than digital silence
  Silence,  // a stream delivered only zeros
  Busy,     // the stream could not start: the device is held by another program
};

// Set by the capture when a stream ends or fails to start; read by the probes. One
// value for the process: there is one microphone.
inline std::atomic<StreamSeen> LAST_STREAM_SEEN{StreamSeen::Nothing};

// The microphone state the person reads, from the server's answer and the last stream.
enum class MicState { Ready, NoServer, Refused, NoSource, Busy, Silent };

// A refusal or an absence wins; a ready server is qualified by what its stream showed.
MicState mic_state(MicAccess access, StreamSeen seen);

// "authorized", "no_server", "denied", "no_source", "busy", "silent".
std::string_view mic_state_word(MicState s);
// Whether a take may start: a silent source may have been unmuted since.
bool mic_state_usable(MicState s);
// The pill's note while a press is declined: "No sound server", "No microphone", ...
std::string_view mic_state_note(MicState s);
// One sentence of what is wrong and what to do, e.g. "No sound server answers, so
// Murmel has nothing to record from. Start PipeWire or PulseAudio ...".
std::string mic_state_hint(MicState s, std::string_view product);

}  // namespace platform
