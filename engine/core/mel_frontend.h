#pragma once
// Log-mel features: mono 32-bit float PCM in, a band-major num_mels x frames matrix out.
// Built once per loaded model from a MelConfig; compute() is const and may run from
// several sessions at once.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace transcribe {

struct MelConfig {
  int32_t sample_rate = 16000;
  int32_t num_mels = 128;
  int32_t n_fft = 512;  // samples per analysis frame
  int32_t win_length = 400;
  int32_t hop_length = 160;
  float pre_emphasis = 0.97f;  // 0 switches it off
  float f_min = 0.0f;
  float f_max = 8000.0f;
  // "none" (frames from sample 0), "constant" (centred, zeros), anything else: centred, reflected.
  std::string pad_mode = "reflect";
  // "hann_periodic", anything else: symmetric Hann. Ignored when window_samples is given.
  std::string window = "hann_symmetric";
  // "none", "per_utterance", "global", anything else: per feature.
  std::string normalize = "per_feature";
  float global_log_mel_max = 1.5f;
  // num_mels rows of n_fft/2 + 1 weights; empty: the Slaney filterbank is computed.
  std::vector<float> mel_filterbank;
  // > 0: floor applied before the natural log (power-of-two path only).
  float log_clamp_min = 0.0f;
  // win_length values from the model; empty: computed Hann.
  std::vector<float> window_samples;
};

class MelFrontend {
 public:
  explicit MelFrontend(const MelConfig& config);

  // Replaces `out` with n_mels_out rows of n_frames_out values (band 0's time series
  // first). Returns 0, or 1 when the input cannot give features (null, too short,
  // fewer than two frames for "per_utterance"/"global"), leaving out and both counts
  // untouched. n_threads <= 0 asks for the default worker count. A worker that cannot
  // be started or runs out of memory ends the call with 8 or 7, output untouched.
  transcribe_status compute(const float* samples, uint64_t n, std::vector<float>& out, int32_t& n_mels_out,
                            int32_t& n_frames_out, int32_t n_threads) const;

  const MelConfig& config() const { return config_; }
  int32_t n_bins() const { return n_bins_; }
  // The analysis window, zero-padded to n_fft.
  const std::vector<double>& window_table() const { return window_table_; }
  // num_mels x n_bins weights, row m = band m.
  const std::vector<float>& filterbank() const { return filterbank_; }

  struct RealFft;  // the power-of-two path's FFT plan

 private:
  transcribe_status log_mel_power_of_two(const float* samples, uint64_t n, int64_t frames, int32_t n_threads,
                                         std::vector<float>& mel) const;
  transcribe_status log_mel_mixed_radix(const float* samples, uint64_t n, int64_t frames, int32_t n_threads,
                                        std::vector<float>& mel) const;

  MelConfig config_;
  int32_t n_bins_ = 0;
  std::vector<double> window_table_;
  std::vector<float> filterbank_;
  std::vector<float> twiddle_cos_;
  std::vector<float> twiddle_sin_;
  // Per band, the bins [first, last) outside which its weights are zero: the own-FFT
  // path's dot products skip the rest (adding exact zeros changes no sum).
  std::vector<std::pair<int32_t, int32_t>> band_bins_;
  // Sizes that keep every frame inside its buffers; compute refuses anything else.
  bool usable_ = false;
  // Planned once, executed concurrently (execution is thread-safe, planning is not).
  std::shared_ptr<const RealFft> fft_;
};

}  // namespace transcribe
