#pragma once
// How audio is cut for the model that decodes it. A model that states how much audio it
// decodes whole is never given more than a share of that in one pass: its decoder has a
// fixed number of output positions, and quick speech fills them before the stated length
// (which assumes an average speaking rate). Longer audio is cut into windows at pauses
// between spoken words, and a pass that still comes back cut off at the decoder's cap is
// split again at its best pause.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/voice_activity.h"
#include "transcription/chunk_plan.h"

namespace transcription {

// (start, end) in seconds from the start of the audio.
using SpeechSpans = std::vector<std::pair<double, double>>;

struct ModelLimits {
  std::optional<double> max_audio_seconds;  // what the model says it decodes whole; none: no known limit
};

// The share of a model's stated limit one pass is given. Moonshine states 48.5 s (250 ms
// for each of its 194 output positions), but the set-up's read speech (jfk.wav and the
// LibriVox clips, about 2.5 words a second) already fills the positions at 41 s
// (bench/long_take_bench, BM_WhereTheCapIsReached). A pass of 37.3 s stays below that
// and takes the meeting side's 35 s + 2 s window whole. Quicker speech fills them sooner;
// such a pass is split at its best pause, which costs one pass and no words. A smaller
// share cost words when windows were cut in the pause nearest a target length: every
// seam of a model without timestamps may drop or repeat one, and at 0.6 (29 s) files of
// 45 s and 60 s of that speech lost 5 % of their words against 2.6 % at this share
// (tests/long_take_e2e_test). Where a seam falls matters as much as how many there are
// (the window rule in transcription/languages.cpp).
inline constexpr double kLimitShare = 0.77;
// A piece that still comes back cut off is split only while both halves keep this much
// content: below it the decoder is looping, not hearing more words than it can write.
inline constexpr double kSplitFloorSeconds = 4.0;

// The longest stretch one pass is given: `no_limit_seconds` for a model that states no
// limit, else the smaller of that and the share of the model's limit.
double longest_pass_seconds(const ModelLimits& limits, double no_limit_seconds);

// `chunking` narrowed so that a window with its lead-in is no longer than a pass of the
// model (the content lengths scaled down together, the lead-in kept to an eighth of the
// pass); unchanged when it fits or the model states no limit.
long_audio::ChunkConfig fit_chunking(const long_audio::ChunkConfig& chunking, const ModelLimits& limits);

// The windows of `duration` seconds of audio: one window when it fits a single pass
// (no longer than `single_pass_max_seconds` nor a pass of the model), else the fitted
// chunking cut in the first pause between `speech` spans after each window's shortest
// content and before its longest; where no pause lies in reach the cut falls on the
// clock at the target length. A cut depends only on the speech before it. Errors for an
// invalid chunking.
std::expected<std::vector<long_audio::ChunkWindow>, std::string> plan_take_windows(
    double duration, const SpeechSpans& speech, const ModelLimits& limits, double single_pass_max_seconds,
    const long_audio::ChunkConfig& chunking);

// Where a piece [start, end] that came back cut off is split: in the pause nearest its
// middle that leaves both halves `floor` seconds of content, or the middle itself when no
// pause qualifies; none when the piece is shorter than two floors.
std::optional<std::pair<long_audio::BoundaryKind, double>> split_point(const SpeechSpans& speech, double start,
                                                                        double end, double floor, double min_silence);

// Sample position of `seconds`, rounded half away from zero and clamped to [0, limit].
std::size_t sample_at(double seconds, double rate, std::size_t limit);

// An engine error saying the decoder stopped at its output cap before the end of the text.
bool is_truncated_output(std::string_view error);

// Speech by loudness alone, for when the warm detector is not loaded: the energy
// classifier's voiced runs as spans.
class LoudnessActivity final : public audio::vad::ZuzezActivity {
 public:
  explicit LoudnessActivity(std::uint32_t rate = 16000) : rate_(rate) {}
  std::expected<std::vector<std::pair<double, double>>, std::string> voiced_spans(
      std::span<const float> samples) override;

 private:
  std::uint32_t rate_;
};

// The speech spans of the whole audio from `detector`; by loudness when it fails.
SpeechSpans speech_spans_of(std::span<const float> samples, std::uint32_t rate, audio::vad::ZuzezActivity& detector);

}  // namespace transcription
