#pragma once
// The seam through which meeting chunk planning asks where speech lies in a track.
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace meeting_asr {

class ZuzezActivity {
 public:
  virtual ~ZuzezActivity() = default;
  // Speech spans of 16 kHz mono samples as (start, end) in seconds, or an error text.
  virtual std::expected<std::vector<std::pair<double, double>>, std::string> voiced_spans(
      std::span<const float> samples) = 0;
};

}  // namespace meeting_asr
