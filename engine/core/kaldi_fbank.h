#pragma once
// Kaldi-style log mel filterbank frames (snipped edges, DC removal, pre-emphasis,
// Hamming window, power spectrum, triangular mel banks, floored log), stacked at a
// low frame rate (lfr_m frames side by side, every lfr_n-th frame) and optionally
// shifted and scaled per dimension with the model's CMVN vectors.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace transcribe {

class KvReader;

// The front-end keys ("stt.frontend.*") of a model file whose features are Kaldi-style
// filterbank frames stacked at a low frame rate; each family checks the values it
// supports.
struct LfrFrontendKeys {
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  std::string fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true;
  bool snip_edges = true;
  int32_t lfr_m = 0;
  int32_t lfr_n = 0;
};
void read_lfr_frontend_keys(KvReader& r, LfrFrontendKeys& k);

struct KaldiFbankParams {
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t frame_length = 0;  // samples per frame
  int32_t frame_shift = 0;   // samples between frame starts
  int32_t lfr_m = 0;         // frames stacked into one output row
  int32_t lfr_n = 0;         // frames between output rows; 0 gives no rows
  int32_t feature_dim = 0;   // output row width, at least num_mels * lfr_m
  bool upscale_samples = true;  // analyse samples * 32768 (16-bit scale)
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;  // feature_dim values when apply_cmvn
  std::vector<float> cmvn_scale;  // feature_dim values when apply_cmvn
};

// The front end's parameters from a model's keys, its rows `feature_dim` wide, without
// CMVN (a family that normalises sets the vectors).
KaldiFbankParams fbank_params(const LfrFrontendKeys& k, int32_t feature_dim);

class KaldiFbankFrontend {
 public:
  // Checks the parameters before anything reads with them: sizes must be positive,
  // rows wide enough for the stacked frames and the CMVN vectors as long as a row.
  static std::expected<std::unique_ptr<KaldiFbankFrontend>, std::string> create(KaldiFbankParams params);

  // Returns the number of output rows R and leaves R * feature_dim values in `out`,
  // row after row; 0 rows and an empty `out` for null or too short input.
  int32_t compute(const float* samples, uint64_t n, std::vector<float>& out) const;

  const KaldiFbankParams& params() const { return params_; }
  int32_t fft_size() const { return fft_size_; }
  // num_mels rows of fft_size/2 + 1 weights.
  const std::vector<float>& mel_banks() const { return mel_banks_; }
  const std::vector<float>& window_table() const { return window_table_; }

 private:
  // Only create() can make the key, so every frontend has checked parameters.
  struct Key {
    explicit Key() = default;
  };

 public:
  KaldiFbankFrontend(Key, KaldiFbankParams params);

 private:
  KaldiFbankParams params_;
  int32_t fft_size_ = 1;
  std::vector<float> mel_banks_;
  std::vector<float> window_table_;
  // Per bank, the bins [first, last) where its weight can be non-zero.
  std::vector<int32_t> bank_first_;
  std::vector<int32_t> bank_last_;
};

}  // namespace transcribe
