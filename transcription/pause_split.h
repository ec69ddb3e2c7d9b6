#pragma once
// Audio with long pauses in it, decoded one stretch of speech at a time. A speech model
// given a pass that holds seconds of silence between sentences writes the sentence
// before the silence and stops: Moonshine ends its text at the first long pause, so a
// minute of dictation with pauses to think came back as its first sentence. Every pass
// therefore goes to the model as the stretches of speech between its long pauses (each
// with a margin of the pause around it), and their texts are joined in order. A pass
// with no long pause, and one in which no speech is found at all, goes whole, as before.
// The model can also end its text at a shorter pause when the speech before it reads
// like the end of a paragraph ("... amiable himself. And so my fellow Americans," then
// a second's breath): a piece whose text holds far fewer words than its speech would
// give is decoded again in two halves cut in its longest pause, and the halves' text
// kept when it holds clearly more words.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
  // The longest silence a piece goes to the model opened by. Moonshine writes nothing at
  // all for a pass whose first word comes after about 1.2 s of silence: the set-up's
  // recording opened by 1.0 s more of silence came back empty, by 0.9 s whole. A take
  // decoded before the voice detector had loaded (it is not trimmed to its speech then)
  // lost every word that way. A piece opened by a longer silence goes from its first
  // speech less the margin.
  double lead_in_seconds = 0.8;
  // A piece whose text gives fewer words than this per second of its speech may have
  // been ended early by the model. Whole windows of the set-up's read speech give 2.7 to
  // 3.0 words per second of detected speech, one that lost the rest of a sentence after
  // a breath about 2.1. Such a piece is decoded again in halves, which costs about one
  // more pass of its length and is kept only for clearly more words.
  double suspect_words_per_second = 2.3;
  // The shortest pause such a piece is cut in, and the shortest half either side of it.
  double recheck_pause_seconds = 0.5;
  double recheck_min_seconds = 3.0;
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

// Where a piece [begin, end) (seconds) whose text ended early is cut to decode it again:
// the middle of its longest pause between `spans` of at least the rule's recheck pause
// that leaves each side the rule's shortest half; none when no pause qualifies.
std::optional<double> recheck_cut(const SpeechSpans& spans, double begin, double end, const PauseRule& rule = {});

// Whether `words` of text are far too few for the speech of `spans` in [begin, end).
bool text_ended_early(std::size_t words, const SpeechSpans& spans, double begin, double end,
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
