#pragma once
// The small signal-processing kit of the capture path: second-order IIR sections, an
// even-order Butterworth low-pass, a streaming resampler to 16 kHz and two whole-buffer
// resamplers. All arithmetic is single precision except resampling positions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace audio::resample {

// One second-order section, coefficients already divided by a0 (direct form I).
struct Biquad {
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  // Q = 1/sqrt(2). Nothing for a zero rate, a cutoff that is not positive, finite and
  // below half the rate, or coefficients that are not finite.
  static std::optional<Biquad> high_pass(std::uint32_t sample_rate, float cutoff_hz);
  static std::optional<Biquad> low_pass(std::uint32_t sample_rate, float cutoff_hz, float q);

  // Filters `samples` in place. A non-finite output resets the state to zeros, leaves
  // that sample as it was and stops filtering for the rest of the list; returns false
  // then, so a blow-up never spreads past one block.
  bool process(std::span<float> samples);
};

struct LowPassCascade {
  std::vector<Biquad> sections;

  // order / 2 low-pass sections at the cutoff with the Butterworth Qs; nothing for an
  // order below 2 or when any section would be invalid.
  static std::optional<LowPassCascade> butterworth(std::uint32_t sample_rate, unsigned order, float cutoff_hz);

  // Runs every section over the whole list in turn; false when a section met a
  // non-finite output.
  bool process(std::span<float> samples);
};

// Turns a device rate into another rate block by block (low-pass when going down,
// then linear interpolation). Allocates only for a block larger than any before.
class StreamResampler {
 public:
  StreamResampler(std::uint32_t input_rate, std::uint32_t output_rate);

  // Appends every output sample that the input received so far allows.
  void push(std::span<const float> input, std::vector<float>& output);
  // The interpolation stage of `push`, without filtering.
  void interpolate(std::span<const float> input, std::vector<float>& output);
  // End of input: appends the remaining output, the last sample standing in for a
  // missing right neighbour.
  void flush(std::vector<float>& output);

  double ratio() const { return ratio_; }
  bool has_low_pass() const { return low_pass_.has_value(); }

 private:
  std::vector<float> scratch_;
  std::vector<float> history_;
  std::optional<LowPassCascade> low_pass_;
  double ratio_ = 1.0;
  std::uint64_t base_ = 0;
  std::uint64_t next_out_ = 0;
  std::uint64_t total_in_ = 0;
};

// Appends the mean of each frame of `interleaved` (`channels` >= 1 samples a frame; a
// short last frame is averaged over what it has).
void downmix(std::span<const float> interleaved, std::size_t channels, std::vector<float>& out);

// The anti-aliasing cutoff used when going down to `output_rate`.
float decimation_cutoff(std::uint32_t output_rate);

// Linear interpolation of a whole buffer (no filtering).
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t input_rate,
                                   std::uint32_t output_rate);
// Low-pass (when going down) then linear interpolation; falls back to the unfiltered
// input when the filter meets a non-finite value.
std::vector<float> resample_decimate(std::span<const float> samples, std::uint32_t input_rate,
                                     std::uint32_t output_rate);

}  // namespace audio::resample
