#pragma once
// What a dictation take's finishing used to do after the key came up, done while the
// take records instead: the 16 kHz stream is noise-suppressed at 48 kHz frame by frame
// and judged by the voice detector 30 ms at a time, on the capture consumer as the
// samples arrive (never on the audio callback). At the stop only the level, the edge
// fade and the trim are left.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/noise_suppressor.h"
#include "audio/resample.h"
#include "audio/vad.h"

namespace record {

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
};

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

 private:
  void suppress(std::span<const float> up, bool last);
  void judge(float gain);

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
  std::size_t judged_ = 0;  // samples of `out_.samples` the detector has seen
  std::vector<float> frame_;
  PreparedTake out_;
};

}  // namespace record
