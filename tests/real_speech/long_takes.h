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

// Speech as people pause in it: `lead` seconds of room before the first clip, then clips
// in turn, the pause after the k-th one `pauses[k % size]` seconds long, until the take
// is at least `seconds` long. Pauses hold a faint room noise, as a microphone gives.
struct Pauses {
  std::vector<double> after_clip;
  double lead = 0.0;
  // Each clip said `repeat` times in a row, with its pause after each.
  std::size_t repeat = 1;
};
std::expected<LongTake, std::string> paused_take(const std::vector<SpeechClip>& clips, double seconds,
                                                 const Pauses& pauses);

// Files of speech as people pause in it, of a minute or two: pauses of one second to a
// minute between sentences, and silence before the first word and after the last.
struct PausedCase {
  const char* name;
  double seconds;
  Pauses pauses;
};
inline const PausedCase kPausedCases[] = {
    {"pauses_1s", 60, {{1.0}}},
    {"pauses_2s", 60, {{2.0}}},
    {"pauses_7s", 53, {{7.0}}},
    {"pauses_20s", 120, {{20.0}}},
    {"pauses_60s", 150, {{60.0}}},
    {"silence_first_and_last", 40, {{3.0, 15.0}, 12.0}},
};
// The pauses of the ten-minute and one-hour files: one to twelve seconds.
inline const Pauses kLongFilePauses{{1.0, 3.0, 7.0, 12.0, 2.0, 5.0}};

}  // namespace testkit::speech_test
