#pragma once
// Where speech lies in a stretch of audio: the seam through which long-audio decoding
// places its window cuts in pauses. The Silero detector (vad.h) answers it; tests script it.
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace audio::vad {

class ZuzezActivity {
 public:
  virtual ~ZuzezActivity() = default;
  // Speech spans of 16 kHz mono samples as (start, end) in seconds, or an error text.
  virtual std::expected<std::vector<std::pair<double, double>>, std::string> voiced_spans(
      std::span<const float> samples) = 0;
};

}  // namespace audio::vad
