#pragma once
// Audio with long pauses in it, decoded one stretch of speech at a time. A speech model
// given a pass that holds seconds of silence between sentences writes the sentence
// before the silence and stops: Moonshine ends its text at the first long pause, so a
// minute of dictation with pauses to think came back as its first sentence. Every pass
// therefore goes to the model as the stretches of speech between its long pauses (each
// with a margin of the pause around it), and their texts are joined in order. A pass
// with no long pause, and one in which no speech is found at all, goes whole, as before.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "audio/voice_activity.h"
#include "transcription/take_windows.h"
#include "transcription/transcriber.h"

namespace transcription {

struct PauseRule {
  // The shortest pause a pass is split in. Read speech joined by pauses of 2 s decoded
  // whole in one pass, by 7 s it lost every sentence after the first
  // (tests/long_take_e2e_test); a pause of a second and a half is a pause to think, not
  // one between words.
  double long_pause_seconds = 1.5;
  // How much of a pause stays on each side of the speech beside it: the detector's
  // spans begin a little after a word's onset and end before its last sound fades.
  double margin_seconds = 0.4;
};

// A sample range [begin, end) of a pass.
struct Stretch {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Stretch&) const = default;
};

// The stretches of `count` samples at `rate` to decode, in order: one covering them all
// when the speech `spans` (seconds) hold no long pause, no long silence before the first
// word or after the last, or no speech at all; else one per run of speech.
std::vector<Stretch> speech_stretches(const SpeechSpans& spans, std::size_t count, double rate,
                                      const PauseRule& rule = {});

// Where a pass finds its speech: the warm detector when it is loaded, none (loudness)
// otherwise. Called once per pass, on the decode's worker thread.
using PauseDetector = std::function<std::shared_ptr<audio::vad::ZuzezActivity>()>;

// `inner` with every engine it loads decoding its passes stretch by stretch.
Loader pause_splitting(Loader inner, PauseDetector detector, PauseRule rule = {});

// `engine` decoding its passes stretch by stretch (what `pause_splitting` wraps each
// loaded engine in).
std::unique_ptr<Transcriber> split_at_pauses(std::unique_ptr<Transcriber> engine, PauseDetector detector,
                                             PauseRule rule = {});

// The engine `engine` decodes with: the one a pause-splitting engine wraps, else itself.
const Transcriber& unwrapped(const Transcriber& engine);

}  // namespace transcription
