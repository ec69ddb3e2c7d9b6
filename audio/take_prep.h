#pragma once
// What a dictation take's finishing used to do after the key came up, done while the
// take records instead: the 16 kHz stream is noise-suppressed at 48 kHz frame by frame
// and judged by the voice detector 30 ms at a time, on the capture consumer as the
// samples arrive (never on the audio callback). At the stop only the level, the edge
// fade and the trim are left.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/noise_suppressor.h"
#include "audio/resample.h"
#include "audio/vad.h"

namespace audio::record {

// What the stream prepared by the end of the take.
struct PreparedTake {
  // The take at 16 kHz, as long as the stream: noise-suppressed when `suppressed`,
  // else as captured. Not yet levelled by the take's gain.
  std::vector<float> samples;
  bool suppressed = false;
  bool all_finite = true;
  double input_sum_squares = 0;  // of the captured stream, for the suppressor's check
  double output_sum_squares = 0;
  // One decision per whole 30 ms frame of `samples`, when the voice detector ran.
  std::optional<std::vector<bool>> voiced;
  std::optional<std::string> vad_error;
  // The level the take's decode began at while it recorded: kept for the finished take
  // when it clips nothing, so what was decoded early is what the take hands over.
  std::optional<float> held_gain;
};

// The opening fade of a finished take: the first `n` samples of at most 80 (5 ms) rise
// from 0, n being half of the take's first 160 samples.
std::size_t opening_fade_length(std::size_t take_samples);
inline float fade_weight(std::size_t i, std::size_t n) { return static_cast<float>(i) / static_cast<float>(n); }

class TakePrep {
 public:
  // Either part may be missing: no suppressor keeps the stream as captured, no pass
  // leaves the judging to the end of the take.
  TakePrep(std::unique_ptr<FrameSuppressor> suppressor, std::optional<vad::StreamPass> pass);

  // The stream's next 16 kHz samples; `gain` is the take's level so far, which the
  // detector hears the samples at (the decode hears them levelled too).
  void push(std::span<const float> samples, float gain);
  // Flushes the suppressor and the last frames.
  PreparedTake finish(float gain);

  // What the stream has prepared so far, read from another thread while the take records.
  struct SoFar {
    std::size_t samples = 0;   // prepared 16 kHz samples
    std::vector<bool> voiced;  // the detector's decisions, one per whole 30 ms frame
    float gain = 1.0f;         // the take's level so far
    // All finite, judged without error and not finished: the stream can stand for the take.
    bool usable = false;
  };
  SoFar so_far() const;
  // Prepared samples [from, to) as the finished take will hold them at `gain`: levelled,
  // clamped and with the take's opening fade; empty when they are not all there.
  std::vector<float> levelled(std::size_t from, std::size_t to, float gain) const;
  // Keeps the take at `gain` (none: the level of the whole take, as usual).
  void hold_gain(std::optional<float> gain);

 private:
  void suppress(std::span<const float> up, bool last);
  // Judges the whole frames not yet judged; before the take holds `kSettle` samples only
  // when `last`.
  void judge(float gain, bool last = false);

  std::unique_ptr<FrameSuppressor> suppressor_;
  std::optional<vad::StreamPass> pass_;
  resample::StreamResampler up_{16000, 48000};
  resample::StreamResampler down_{48000, 16000};
  std::vector<float> up_pending_;  // 48 kHz samples not yet framed
  std::vector<float> up_out_;
  std::uint64_t up_total_ = 0;      // 48 kHz samples the suppressor was given (no padding)
  std::uint64_t up_emitted_ = 0;    // 48 kHz samples handed on after the delay
  std::size_t delay_left_ = FrameSuppressor::kFrame;
  std::uint64_t input_count_ = 0;
  // The detector hears the stream at the take's level so far. From a take's first few
  // milliseconds that level can be 64 times the take's, clipping a syllable or the room's
  // hiss into a square wave, and what the detector hears then stays in its state for
  // seconds of speech. It starts once the take holds a quarter of a second, and judges
  // that quarter at the level it gives.
  static constexpr std::size_t kSettle = 4000;
  std::size_t judged_ = 0;  // samples of `out_.samples` the detector has seen
  std::vector<float> frame_;
  float last_gain_ = 1.0f;
  bool finished_ = false;
  mutable std::mutex mu_;  // the consumer writes, a reader copies while the take records
  PreparedTake out_;
};

}  // namespace audio::record
