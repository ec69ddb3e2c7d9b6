#pragma once
// The gigaam log-mel frontend: uncentred frames of the file's analysis window, a real
// transform of any length (halving while even, a direct transform of the odd rest),
// the squared magnitude through the file's mel filterbank, and a clamped natural log.
#include <cstddef>
#include <cstdint>
#include <vector>

struct ggml_tensor;

namespace transcribe::gigaam {

struct GigaamHParams;
struct GigaamWeights;

// DFT X[k] = Σ_j x[j]·e^(−2πi·jk/n) of n real samples, unscaled, natural order. `in`
// holds the n samples followed by at least n floats of scratch; `out` receives n complex
// values (re, im interleaved) and needs 8n floats in all (the rest is scratch).
void mixed_radix_fft(float* in, int n, float* out);

struct GigaamMelFrontend {
  int32_t n_freq = 0;
  int32_t n_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::vector<float> window;      // win_length
  std::vector<float> filterbank;  // n_mels rows of n_freq weights

  // Sizes from the hyper-parameters, window and filterbank read back from the weights.
  void init(const GigaamHParams& hp, const GigaamWeights& w);
  // Sets the sizes and tables directly (tests, benchmarks).
  void init(int32_t mels, int32_t fft, int32_t win, int32_t hop, std::vector<float> win_values,
            std::vector<float> bank);
  // out = n_mels × frames log energies, band-major (band m of frame t at m × frames + t).
  // 0, or 1 for null samples or fewer than one window (nothing logged).
  int compute(const float* samples, size_t n, std::vector<float>& out, int& n_frames) const;
};

}  // namespace transcribe::gigaam
