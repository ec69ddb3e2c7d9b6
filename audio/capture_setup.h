#pragma once
// Choosing the microphone and the sound server at launch.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_input.h"

namespace audio::record {

// Names a 16-bit WAV that a smoke run's microphone plays (then silence) in place of a
// real device. Honoured only in a smoke run, whose data root is a scratch folder.
inline constexpr const char* kFakeMicVar = "MURMEL_FAKE_MIC";
inline constexpr const char* kFakeMicName = "Murmel Test Microphone";

// The machine's own input, or in a smoke run with `fake_mic` set the fake device
// playing that file. Outside a smoke run the file is ignored with a warning.
std::expected<std::shared_ptr<platform::audio_in::AudioInput>, std::string> startup_audio_input(
    bool smoke_armed, std::optional<std::string> fake_mic);

// Launch: undoes a mute left by a run that ended mid-take, connects the sound server
// for output control and input notices, and installs the capture worker's input.
void setup_capture(const std::filesystem::path& data_root, bool smoke_armed);

// Whether takes record from the sound server: false when a smoke run's test microphone
// stands in, whose state the sound server cannot tell.
bool records_from_sound_server();

}  // namespace audio::record
