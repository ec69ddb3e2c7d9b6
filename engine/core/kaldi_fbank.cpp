#include "engine/core/kaldi_fbank.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "engine/core/gguf_keys.h"

namespace transcribe {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kLowEdgeMel = 31.748578341466644;  // mel(20 Hz)
constexpr float kPreEmphasis = 0.97f;
constexpr float kLogFloor = 1.1920929e-07f;  // single-precision epsilon

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double mel_to_hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

// In-place iterative radix-2 forward FFT (n a power of two), unscaled.
void fft_radix2(std::vector<double>& re, std::vector<double>& im) {
  const size_t n = re.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (size_t size = 2; size <= n; size <<= 1) {
    const double step_re = std::cos(-kTwoPi / static_cast<double>(size));
    const double step_im = std::sin(-kTwoPi / static_cast<double>(size));
    const size_t half = size / 2;
    for (size_t start = 0; start < n; start += size) {
      double w_re = 1.0, w_im = 0.0;
      for (size_t k = 0; k < half; ++k) {
        const size_t a = start + k, b = a + half;
        const double t_re = re[b] * w_re - im[b] * w_im;
        const double t_im = re[b] * w_im + im[b] * w_re;
        re[b] = re[a] - t_re;
        im[b] = im[a] - t_im;
        re[a] += t_re;
        im[a] += t_im;
        const double next_re = w_re * step_re - w_im * step_im;
        w_im = w_re * step_im + w_im * step_re;
        w_re = next_re;
      }
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<KaldiFbankFrontend>, std::string> KaldiFbankFrontend::create(
    KaldiFbankParams params) {
  const KaldiFbankParams& p = params;
  if (p.num_mels < 1 || p.sample_rate < 1 || p.frame_length < 1 || p.frame_shift < 1)
    return std::unexpected(fmt::format(
        "The filterbank needs positive sizes (num_mels {}, sample_rate {}, frame_length {}, frame_shift {}).",
        p.num_mels, p.sample_rate, p.frame_length, p.frame_shift));
  if (p.frame_length > (1 << 30))
    return std::unexpected(fmt::format("A frame of {} samples is too long for the filterbank.", p.frame_length));
  if (p.lfr_m < 1 || p.lfr_n < 0)
    return std::unexpected(fmt::format("Frame stacking needs lfr_m of at least 1 and lfr_n of at least 0 (got {} and {}).",
                                       p.lfr_m, p.lfr_n));
  const int64_t stacked = static_cast<int64_t>(p.num_mels) * p.lfr_m;
  if (p.feature_dim < stacked)
    return std::unexpected(fmt::format(
        "The feature width {} is smaller than {} stacked frames of {} mel banks.", p.feature_dim, p.lfr_m, p.num_mels));
  if (p.apply_cmvn && (p.cmvn_shift.size() < static_cast<size_t>(p.feature_dim) ||
                       p.cmvn_scale.size() < static_cast<size_t>(p.feature_dim)))
    return std::unexpected(fmt::format(
        "The CMVN vectors ({} shift and {} scale values) are shorter than the feature width {}.",
        p.cmvn_shift.size(), p.cmvn_scale.size(), p.feature_dim));
  return std::make_unique<KaldiFbankFrontend>(Key{}, std::move(params));
}

KaldiFbankFrontend::KaldiFbankFrontend(Key, KaldiFbankParams params) : params_(std::move(params)) {
  const KaldiFbankParams& p = params_;
  while (fft_size_ < p.frame_length) fft_size_ *= 2;

  // Triangles over mel-spaced edges from 20 Hz to Nyquist, linear in Hz between them.
  const int32_t bins = fft_size_ / 2 + 1;
  const double mel_high = mel(static_cast<double>(static_cast<float>(p.sample_rate) * 0.5f));
  const double delta = (mel_high - kLowEdgeMel) / (p.num_mels + 1);
  mel_banks_.assign(static_cast<size_t>(p.num_mels) * bins, 0.0f);
  bank_first_.assign(static_cast<size_t>(p.num_mels), 0);
  bank_last_.assign(static_cast<size_t>(p.num_mels), 0);
  for (int32_t b = 0; b < p.num_mels; ++b) {
    const double left = mel_to_hz(kLowEdgeMel + delta * b);
    const double centre = mel_to_hz(kLowEdgeMel + delta * (b + 1));
    const double right = mel_to_hz(kLowEdgeMel + delta * (b + 2));
    int32_t first = bins, last = 0;
    for (int32_t k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * p.sample_rate / fft_size_;
      if (!(left < f && f < right)) continue;
      const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
      if (w <= 0.0) continue;
      mel_banks_[static_cast<size_t>(b) * bins + k] = static_cast<float>(w);
      first = std::min(first, k);
      last = k + 1;
    }
    bank_first_[b] = std::min(first, last);
    bank_last_[b] = last;
  }

  window_table_.resize(static_cast<size_t>(p.frame_length));
  for (int32_t j = 0; j < p.frame_length; ++j)
    window_table_[j] = p.frame_length == 1
                           ? 1.0f
                           : static_cast<float>(0.54 - 0.46 * std::cos(kTwoPi * j / (p.frame_length - 1)));
}

int32_t KaldiFbankFrontend::compute(const float* samples, uint64_t n, std::vector<float>& out) const {
  const KaldiFbankParams& p = params_;
  out.clear();
  const uint64_t length = static_cast<uint64_t>(p.frame_length);
  if (samples == nullptr || n < length || p.lfr_n == 0) return 0;
  const uint64_t frames = (n - length) / static_cast<uint64_t>(p.frame_shift) + 1;
  const uint64_t rows = (frames + static_cast<uint64_t>(p.lfr_n) - 1) / static_cast<uint64_t>(p.lfr_n);
  if (rows > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return 0;

  const size_t mels = static_cast<size_t>(p.num_mels);
  const size_t bins = static_cast<size_t>(fft_size_) / 2 + 1;
  const float scale = p.upscale_samples ? 32768.0f : 1.0f;
  std::vector<float> features(static_cast<size_t>(frames) * mels);
  std::vector<float> x(length);
  std::vector<double> re(static_cast<size_t>(fft_size_)), im(static_cast<size_t>(fft_size_));
  std::vector<float> power(bins);

  for (uint64_t t = 0; t < frames; ++t) {
    const float* src = samples + t * static_cast<uint64_t>(p.frame_shift);
    double sum = 0.0;
    for (size_t j = 0; j < length; ++j) {
      x[j] = src[j] * scale;
      sum += x[j];
    }
    const float mean = static_cast<float>(sum / static_cast<double>(length));
    for (float& v : x) v -= mean;
    for (size_t j = length - 1; j >= 1; --j) x[j] -= kPreEmphasis * x[j - 1];
    x[0] *= 1.0f - kPreEmphasis;
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    for (size_t j = 0; j < length; ++j) re[j] = x[j] * window_table_[j];
    fft_radix2(re, im);
    for (size_t k = 0; k < bins; ++k) power[k] = static_cast<float>(re[k] * re[k] + im[k] * im[k]);

    float* row = features.data() + t * mels;
    for (size_t b = 0; b < mels; ++b) {
      const float* weights = mel_banks_.data() + b * bins;
      float energy = 0.0f;
      for (int32_t k = bank_first_[b]; k < bank_last_[b]; ++k) energy = std::fma(weights[k], power[k], energy);
      row[b] = std::log(std::max(energy, kLogFloor));
    }
  }

  // Low frame rate: row r stacks frames r*lfr_n - h ... r*lfr_n - h + lfr_m - 1, the
  // first frame standing in before the start and the last one past the end.
  const size_t width = static_cast<size_t>(p.feature_dim);
  const uint64_t h = static_cast<uint64_t>((p.lfr_m - 1) / 2);
  out.assign(static_cast<size_t>(rows) * width, 0.0f);
  for (uint64_t r = 0; r < rows; ++r) {
    float* row = out.data() + r * width;
    for (int32_t k = 0; k < p.lfr_m; ++k) {
      const uint64_t i = r * static_cast<uint64_t>(p.lfr_n) + static_cast<uint64_t>(k);
      const uint64_t src = i < h ? 0 : std::min(i - h, frames - 1);
      std::copy_n(features.data() + src * mels, mels, row + static_cast<size_t>(k) * mels);
    }
    if (p.apply_cmvn)
      for (size_t d = 0; d < width; ++d) row[d] = (row[d] + p.cmvn_shift[d]) * p.cmvn_scale[d];
  }
  return static_cast<int32_t>(rows);
}

void read_lfr_frontend_keys(KvReader& r, LfrFrontendKeys& k) {
  read_frontend_head(r, {k.frontend_type, k.num_mels, k.sample_rate, k.n_fft, k.win_length, k.hop_length, k.window,
                         k.normalize});
  r.str("stt.frontend.fbank_style", k.fbank_style);
  r.f32("stt.frontend.dither", k.dither);
  r.flag("stt.frontend.upscale_samples", k.upscale_samples);
  r.flag("stt.frontend.snip_edges", k.snip_edges);
  r.u32("stt.frontend.lfr_m", k.lfr_m);
  r.u32("stt.frontend.lfr_n", k.lfr_n);
}

KaldiFbankParams fbank_params(const LfrFrontendKeys& k, int32_t feature_dim) {
  KaldiFbankParams p;
  p.num_mels = k.num_mels;
  p.sample_rate = k.sample_rate;
  p.frame_length = k.win_length;
  p.frame_shift = k.hop_length;
  p.lfr_m = k.lfr_m;
  p.lfr_n = k.lfr_n;
  p.feature_dim = feature_dim;
  p.upscale_samples = k.upscale_samples;
  return p;
}

}  // namespace transcribe
