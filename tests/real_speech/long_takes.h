#pragma once
// Long takes of real recorded speech: the clips set-up fetches (jfk.wav and the LibriVox
// clips) one after another, each followed by a short pause, until the take is long
// enough, with the words the take says.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit::speech_test {

struct SpeechClip {
  std::filesystem::path wav;
  std::string reference;  // what the clip says
};

// jfk.wav, then the LibriVox clips in the order of their transcription file, from the
// speech folder set-up fills (third_party/speech).
std::expected<std::vector<SpeechClip>, std::string> speech_clips(const std::filesystem::path& speech_dir);

struct LongTake {
  std::vector<float> samples;  // 16 kHz mono
  std::string reference;
  std::size_t clips = 0;
};

// The pause after each clip.
inline constexpr double kClipPauseSeconds = 0.3;

// Clips in turn, each with its pause, until the take is at least `seconds` long.
std::expected<LongTake, std::string> long_take(const std::vector<SpeechClip>& clips, double seconds);

}  // namespace testkit::speech_test
