#pragma once
// Noise suppression of finished takes: 48 kHz audio in frames of 480 samples, samples
// in 16-bit scale, with one frame of latency (each call gives back the frame before).
#include <memory>
#include <span>
#include <vector>

namespace audio::record {

class FrameSuppressor {
 public:
  static constexpr std::size_t kFrame = 480;
  virtual ~FrameSuppressor() = default;
  // `in` and `out` hold kFrame samples in 16-bit scale (±32767).
  virtual void process(std::span<const float> in, std::span<float> out) = 0;
};

// The WebRTC audio-processing suppressor behind the frame contract; null when it
// cannot be set up.
std::unique_ptr<FrameSuppressor> make_noise_suppressor();

// Gives a fresh suppressor half a second of a quiet room (faint noise, well below any
// voice) to take as its first noise estimate. Otherwise it takes the take's first
// frames for noise, and a take whose speech begins as the key goes down loses its first
// words to the suppression.
inline constexpr int kPrimeFrames = 50;  // 0.5 s at 48 kHz
void prime_suppressor(FrameSuppressor& suppressor);

// Runs 16 kHz samples through a primed `suppressor` at 48 kHz: upsampled, framed, scaled to
// 16-bit, the one-frame delay removed, downsampled again. Empty when there is too
// little to process.
std::vector<float> suppress_noise(std::span<const float> samples, FrameSuppressor& suppressor);

}  // namespace audio::record
