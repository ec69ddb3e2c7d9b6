#include "engine/families/gigaam/frontend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/families/gigaam/model.h"
#include "ggml-backend.h"

namespace transcribe::gigaam {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kLogFloor = 1e-9f;
constexpr float kLogCeiling = 1e9f;

void direct_dft(const float* x, int n, float* out) {
  for (int k = 0; k < n; ++k) {
    double re = 0, im = 0;
    for (int j = 0; j < n; ++j) {
      const double theta = (k * -kTwoPi) * j / n;
      re = std::fma(static_cast<double>(x[j]), std::cos(theta), re);
      im = std::fma(static_cast<double>(x[j]), std::sin(theta), im);
    }
    out[2 * k] = static_cast<float>(re);
    out[2 * k + 1] = static_cast<float>(im);
  }
}

void read_tensor(const ggml_tensor* t, std::vector<float>& dst) {
  if (t == nullptr || dst.empty()) return;
  const size_t bytes = std::min(dst.size() * sizeof(float), ggml_nbytes(t));
  ggml_backend_tensor_get(t, dst.data(), 0, bytes);
}

}  // namespace

void mixed_radix_fft(float* in, int n, float* out) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0;
    return;
  }
  if (n % 2 == 1) {
    direct_dft(in, n, out);
    return;
  }
  const int half = n / 2;
  float* scratch = in + n;
  // Each half is transformed behind this level's output; its own scratch follows it, so
  // the even half's scratch is free again before the odd half is computed.
  for (int i = 0; i < half; ++i) scratch[i] = in[2 * i];
  float* even = out + 2 * n;
  mixed_radix_fft(scratch, half, even);
  for (int i = 0; i < half; ++i) scratch[i] = in[2 * i + 1];
  float* odd = out + 3 * n;
  mixed_radix_fft(scratch, half, odd);
  for (int k = 0; k < half; ++k) {
    const double theta = (k * -kTwoPi) / n;
    const float c = static_cast<float>(std::cos(theta));
    const float s = static_cast<float>(std::sin(theta));
    const float er = even[2 * k], ei = even[2 * k + 1];
    const float orr = odd[2 * k], oi = odd[2 * k + 1];
    out[2 * k] = std::fma(-s, oi, std::fma(c, orr, er));
    out[2 * k + 1] = std::fma(s, orr, std::fma(c, oi, ei));
    out[2 * (k + half)] = std::fma(s, oi, std::fma(-c, orr, er));
    out[2 * (k + half) + 1] = std::fma(-s, orr, std::fma(-c, oi, ei));
  }
}

void GigaamMelFrontend::init(const GigaamHParams& hp, const GigaamWeights& w) {
  n_mels = hp.fe_num_mels;
  n_fft = hp.fe_n_fft;
  win_length = hp.fe_win_length;
  hop_length = hp.fe_hop_length;
  n_freq = n_fft / 2 + 1;
  window.assign(static_cast<size_t>(std::max(win_length, 0)), 0.0f);
  read_tensor(w.window, window);
  filterbank.assign(static_cast<size_t>(std::max(n_freq, 0)) * static_cast<size_t>(std::max(n_mels, 0)), 0.0f);
  read_tensor(w.mel_filterbank, filterbank);
}

void GigaamMelFrontend::init(int32_t mels, int32_t fft, int32_t win, int32_t hop, std::vector<float> win_values,
                             std::vector<float> bank) {
  n_mels = mels;
  n_fft = fft;
  win_length = win;
  hop_length = hop;
  n_freq = n_fft / 2 + 1;
  window = std::move(win_values);
  filterbank = std::move(bank);
}

int GigaamMelFrontend::compute(const float* samples, size_t n, std::vector<float>& out, int& n_frames) const {
  if (samples == nullptr || n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
      static_cast<int64_t>(n) < win_length || n_fft < 1) {
    return 1;
  }
  const int64_t frames =
      hop_length > 0 ? (static_cast<int64_t>(n) - win_length) / hop_length + 1 : 1;
  if (frames < 1 || frames > std::numeric_limits<int32_t>::max()) return 1;
  n_frames = static_cast<int>(frames);
  out.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(frames), 0.0f);

  const size_t nf = static_cast<size_t>(n_fft);
  std::vector<float> frame(2 * nf, 0.0f);
  std::vector<float> spectrum(8 * nf, 0.0f);
  std::vector<float> power(static_cast<size_t>(n_freq), 0.0f);
  for (int64_t t = 0; t < frames; ++t) {
    std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(nf), 0.0f);
    const float* x = samples + t * hop_length;
    for (int i = 0; i < win_length; ++i) frame[static_cast<size_t>(i)] = x[i] * window[static_cast<size_t>(i)];
    mixed_radix_fft(frame.data(), n_fft, spectrum.data());
    for (int k = 0; k < n_freq; ++k) {
      const float re = spectrum[2 * static_cast<size_t>(k)], im = spectrum[2 * static_cast<size_t>(k) + 1];
      power[static_cast<size_t>(k)] = std::fma(re, re, im * im);
    }
    for (int m = 0; m < n_mels; ++m) {
      const float* row = filterbank.data() + static_cast<size_t>(m) * static_cast<size_t>(n_freq);
      float e = 0;
      for (int k = 0; k < n_freq; ++k) e += row[k] * power[static_cast<size_t>(k)];
      e = std::min(std::max(e, kLogFloor), kLogCeiling);
      out[static_cast<size_t>(m) * static_cast<size_t>(frames) + static_cast<size_t>(t)] = std::log(e);
    }
  }
  return 0;
}

}  // namespace transcribe::gigaam
