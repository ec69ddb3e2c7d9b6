#include "engine/core/mel_frontend.h"

#include <cblas.h>
#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <system_error>
#include <thread>

#include "engine/core/backends.h"
#include "engine/core/log.h"
#include "engine/core/mixed_radix_fft.h"

namespace transcribe {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

enum class Pad { none, constant, reflect };
enum class Norm { none, per_utterance, global, per_feature };

Pad pad_of(const std::string& s) {
  if (s == "none") return Pad::none;
  if (s == "constant") return Pad::constant;
  return Pad::reflect;
}

Norm norm_of(const std::string& s) {
  if (s == "none") return Norm::none;
  if (s == "per_utterance") return Norm::per_utterance;
  if (s == "global") return Norm::global;
  return Norm::per_feature;
}

// Per-utterance and global normalisation scale against the largest value and work on
// log10 of the power; the others take its natural log.
bool max_relative(Norm norm) { return norm == Norm::per_utterance || norm == Norm::global; }

// The frame geometry both spectrum paths index their buffers with. They copy it into
// plain locals: clang's OpenMP mode cannot capture a structured binding in a lambda.
struct FrameSizes {
  size_t n_fft = 0;
  size_t bins = 0;
  size_t hop = 0;
  size_t bands = 0;
};

FrameSizes frame_sizes(const MelConfig& c, int32_t n_bins) {
  return {static_cast<size_t>(c.n_fft), static_cast<size_t>(n_bins), static_cast<size_t>(c.hop_length),
          static_cast<size_t>(c.num_mels)};
}

bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// FFTW's planner keeps global state; every plan made or destroyed in this process by
// the frontend goes through this lock.
std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

// Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kFSp = 200.0 / 3.0;
constexpr double kMinLogMel = 1000.0 / kFSp;

double hz_to_mel(float f) {
  if (f < 1000.0f) return f / kFSp;
  return kMinLogMel + std::log(f / 1000.0) / (std::log(6.4) / 27.0);
}

double mel_to_hz(double m) {
  if (m < kMinLogMel) return m * kFSp;
  return 1000.0 * std::exp((m - kMinLogMel) * (std::log(6.4) / 27.0));
}

std::vector<float> slaney_filterbank(const MelConfig& c, int32_t n_bins) {
  const int32_t bands = c.num_mels;
  const double mel_lo = hz_to_mel(c.f_min);
  const double mel_hi = hz_to_mel(c.f_max);
  std::vector<double> edges(static_cast<size_t>(bands) + 2);
  for (size_t i = 0; i < edges.size(); ++i)
    edges[i] = mel_to_hz(mel_lo + (mel_hi - mel_lo) * static_cast<double>(i) / (bands + 1));
  std::vector<float> fb(static_cast<size_t>(bands) * n_bins);
  for (int32_t m = 0; m < bands; ++m) {
    const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
    const double area = 2.0 / (hi - lo);
    for (int32_t k = 0; k < n_bins; ++k) {
      const double f = static_cast<double>(c.sample_rate) * k / c.n_fft;
      const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      fb[static_cast<size_t>(m) * n_bins + k] = static_cast<float>(w * area);
    }
  }
  return fb;
}

std::vector<double> analysis_window(const MelConfig& c, Pad pad) {
  std::vector<double> w(static_cast<size_t>(c.n_fft), 0.0);
  if (!c.window_samples.empty()) {
    // A model's own window sits where the model was trained to see it: at the frame
    // start without centring, else centred like the computed one.
    const int32_t o = pad == Pad::none ? 0 : (c.n_fft - c.win_length) / 2;
    const size_t count = std::min(static_cast<size_t>(c.win_length), c.window_samples.size());
    for (size_t i = 0; i < count; ++i) w[o + i] = c.window_samples[i];
    return w;
  }
  const int32_t o = (c.n_fft - c.win_length) / 2;
  const int32_t period = c.window == "hann_periodic" ? c.win_length : c.win_length - 1;
  for (int32_t i = 0; i < c.win_length; ++i)
    w[o + i] = period == 0 ? 1.0 : 0.5 - 0.5 * std::cos(kTwoPi * i / period);
  return w;
}

// Pre-emphasised input with the padding its frames need, in the precision of the path.
// Centred frames get floor(n_fft/2) samples on the left and n_fft - floor(n_fft/2) on
// the right: with an odd n_fft the last frame reaches one sample beyond a symmetric
// padding, and the extra sample keeps it inside the buffer.
template <class Real>
std::vector<Real> padded_signal(const float* x, uint64_t n, const MelConfig& config, bool centred) {
  const float coeff = config.pre_emphasis;
  const int32_t n_fft = config.n_fft;
  const size_t left = centred ? static_cast<size_t>(n_fft / 2) : 0;
  const size_t right = centred ? static_cast<size_t>(n_fft) - left : static_cast<size_t>(n_fft - config.win_length);
  std::vector<Real> p(left + n + right, Real(0));
  Real* y = p.data() + left;
  y[0] = x[0];
  if (coeff == 0.0f) {
    for (uint64_t i = 1; i < n; ++i) y[i] = x[i];
  } else {
    const Real c = coeff;
    for (uint64_t i = 1; i < n; ++i) y[i] = std::fma(-c, Real(x[i - 1]), Real(x[i]));
  }
  if (centred && pad_of(config.pad_mode) == Pad::reflect) {
    // The edge sample itself is not repeated. Frames are refused unless n > left, so
    // every left read is inside y; the right side stops where y does.
    for (size_t i = 0; i < left; ++i) p[i] = y[left - i];
    for (size_t i = 0; i < right && i + 2 <= n; ++i) y[n + i] = y[n - 2 - i];
  }
  return p;
}

// Runs body(w, W) for workers w = 0 .. W-1 (worker 0 on the calling thread) and joins
// them all before returning. A worker's failure becomes the call's status; the first
// one recorded wins.
template <class Body>
transcribe_status run_workers(int64_t frames, int32_t n_threads, const Body& body) {
  int64_t workers = n_threads >= 1 ? n_threads : default_n_threads(8);
  if (workers > frames) workers = std::max<int64_t>(frames, 1);
  std::atomic<transcribe_status> failure{TRANSCRIBE_OK};
  auto guarded_body = [&](int64_t w) {
    transcribe_status s = TRANSCRIBE_OK;
    try {
      body(w, workers);
    } catch (const std::bad_alloc&) {
      s = TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (...) {
      s = TRANSCRIBE_ERR_BACKEND;
    }
    if (s != TRANSCRIBE_OK) {
      transcribe_status expected = TRANSCRIBE_OK;
      failure.compare_exchange_strong(expected, s);
    }
  };
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  bool started = true;
  try {
    for (int64_t w = 1; w < workers; ++w) threads.emplace_back(guarded_body, w);
  } catch (const std::system_error& e) {
    log_msg(TRANSCRIBE_LOG_ERROR, "mel_frontend: could not start worker thread: %s", e.what());
    started = false;
  }
  if (started) guarded_body(0);
  for (auto& t : threads) t.join();
  if (!started) return TRANSCRIBE_ERR_BACKEND;
  const transcribe_status s = failure.load();
  if (s != TRANSCRIBE_OK) log_msg(TRANSCRIBE_LOG_ERROR, "mel_frontend: worker failed with status %d", s);
  return s;
}

template <class T>
struct FftwFree {
  void operator()(T* p) const { fftw_free(p); }
};
template <class T>
using FftwArray = std::unique_ptr<T[], FftwFree<T>>;

// fftw_alloc_* hands back FFTW's alignment, which new-array execution requires to
// match the alignment the plan was made with.
FftwArray<double> alloc_real(size_t n) {
  FftwArray<double> p(fftw_alloc_real(n));
  if (!p) throw std::bad_alloc();
  return p;
}
FftwArray<fftw_complex> alloc_complex(size_t n) {
  FftwArray<fftw_complex> p(fftw_alloc_complex(n));
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

struct MelFrontend::RealFft {
  fftw_plan plan = nullptr;

  explicit RealFft(int32_t n) {
    auto in = alloc_real(static_cast<size_t>(n));
    auto out = alloc_complex(static_cast<size_t>(n) / 2 + 1);
    std::lock_guard lock(fftw_planner_mutex());
    plan = fftw_plan_dft_r2c_1d(n, in.get(), out.get(), FFTW_ESTIMATE);
  }
  ~RealFft() {
    std::lock_guard lock(fftw_planner_mutex());
    if (plan) fftw_destroy_plan(plan);
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
};

MelFrontend::MelFrontend(const MelConfig& config) : config_(config) {
  const MelConfig& c = config_;
  n_bins_ = c.n_fft / 2 + 1;
  usable_ = c.num_mels >= 1 && c.n_fft >= 1 && c.win_length >= 1 && c.win_length <= c.n_fft &&
            c.hop_length >= 1 &&
            (c.mel_filterbank.empty() ||
             c.mel_filterbank.size() == static_cast<size_t>(c.num_mels) * static_cast<size_t>(n_bins_));
  if (!usable_) return;
  window_table_ = analysis_window(c, pad_of(c.pad_mode));
  filterbank_ = c.mel_filterbank.empty() ? slaney_filterbank(c, n_bins_) : c.mel_filterbank;
  if (is_power_of_two(c.n_fft)) {
    fft_ = std::make_shared<const RealFft>(c.n_fft);
    if (fft_->plan == nullptr) {
      log_msg(TRANSCRIBE_LOG_ERROR, "mel_frontend: no FFT plan for n_fft %d", c.n_fft);
      usable_ = false;
    }
  } else {
    band_bins_.assign(static_cast<size_t>(c.num_mels), {0, 0});
    for (int32_t m = 0; m < c.num_mels; ++m) {
      const float* row = filterbank_.data() + static_cast<size_t>(m) * n_bins_;
      int32_t first = 0, last = n_bins_;
      while (first < last && row[first] == 0.0f) ++first;
      while (last > first && row[last - 1] == 0.0f) --last;
      band_bins_[m] = {first, last};
    }
    twiddle_cos_.resize(static_cast<size_t>(c.n_fft));
    twiddle_sin_.resize(static_cast<size_t>(c.n_fft));
    for (int32_t i = 0; i < c.n_fft; ++i) {
      twiddle_cos_[i] = static_cast<float>(std::cos(kTwoPi * i / c.n_fft));
      twiddle_sin_[i] = static_cast<float>(std::sin(kTwoPi * i / c.n_fft));
    }
  }
}

transcribe_status MelFrontend::compute(const float* samples, uint64_t n, std::vector<float>& out,
                                       int32_t& n_mels_out, int32_t& n_frames_out, int32_t n_threads) const {
  const MelConfig& c = config_;
  if (samples == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "mel_frontend: no samples");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!usable_) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "mel_frontend: unusable configuration (num_mels %d, n_fft %d, win_length %d, hop_length %d, "
            "filterbank %zu values)",
            c.num_mels, c.n_fft, c.win_length, c.hop_length, c.mel_filterbank.size());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const Pad pad = pad_of(c.pad_mode);
  const Norm norm = norm_of(c.normalize);
  const uint64_t hop = static_cast<uint64_t>(c.hop_length);

  uint64_t frames = 0;
  if (pad == Pad::none) {
    if (n < static_cast<uint64_t>(c.win_length)) {
      log_msg(TRANSCRIBE_LOG_ERROR, "mel_frontend: %llu samples are fewer than one window of %d",
              static_cast<unsigned long long>(n), c.win_length);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    frames = (n - static_cast<uint64_t>(c.win_length)) / hop + 1;
  } else {
    const uint64_t need = pad == Pad::reflect ? std::max<uint64_t>(hop, static_cast<uint64_t>(c.n_fft / 2) + 1) : hop;
    if (n < need) {
      log_msg(TRANSCRIBE_LOG_ERROR, "mel_frontend: %llu samples are too few for %s padding (need %llu)",
              static_cast<unsigned long long>(n), c.pad_mode.c_str(), static_cast<unsigned long long>(need));
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    frames = n / hop + 1;
  }
  if (frames > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    log_msg(TRANSCRIBE_LOG_ERROR, "mel_frontend: %llu frames are more than one call can return",
            static_cast<unsigned long long>(frames));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (max_relative(norm) && frames < 2) {
    log_msg(TRANSCRIBE_LOG_ERROR, "mel_frontend: \"%s\" needs at least 2 frames, the input gives %llu",
            c.normalize.c_str(), static_cast<unsigned long long>(frames));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  const int64_t T = static_cast<int64_t>(frames);
  const size_t bands = static_cast<size_t>(c.num_mels);
  std::vector<float> mel;
  const transcribe_status s = fft_ ? log_mel_power_of_two(samples, n, T, n_threads, mel)
                                   : log_mel_mixed_radix(samples, n, T, n_threads, mel);
  if (s != TRANSCRIBE_OK) return s;

  int64_t out_frames = T;
  switch (norm) {
    case Norm::none:
      // The centred last frame is mostly padding; it is blanked rather than dropped so
      // that the frame count stays the one the padding promises.
      if (pad != Pad::none)
        for (size_t m = 0; m < bands; ++m) mel[m * T + (T - 1)] = 0.0f;
      break;
    case Norm::per_utterance:
    case Norm::global: {
      double top = c.global_log_mel_max;
      if (norm == Norm::per_utterance) {
        top = -std::numeric_limits<double>::infinity();
        for (size_t m = 0; m < bands; ++m)
          for (int64_t u = 0; u + 1 < T; ++u) top = std::max(top, static_cast<double>(mel[m * T + u]));
      }
      const double floor = top - 8.0;
      out_frames = T - 1;
      std::vector<float> clipped(bands * static_cast<size_t>(out_frames));
      for (size_t m = 0; m < bands; ++m)
        for (int64_t u = 0; u < out_frames; ++u)
          clipped[m * out_frames + u] =
              static_cast<float>((std::max(static_cast<double>(mel[m * T + u]), floor) + 4.0) * 0.25);
      mel = std::move(clipped);
      break;
    }
    case Norm::per_feature: {
      // With centred zero padding the last frame is padding only; it is kept out of the
      // statistics and blanked afterwards.
      const int64_t valid = pad == Pad::constant ? T - 1 : T;
      const double eps = static_cast<double>(1e-5f);
      for (size_t m = 0; m < bands && valid >= 1; ++m) {
        float* row = mel.data() + m * T;
        double sum = 0.0;
        for (int64_t u = 0; u < valid; ++u) sum += row[u];
        const double mean = sum / static_cast<double>(valid);
        double sq = 0.0;
        for (int64_t u = 0; u < valid; ++u) sq += (row[u] - mean) * (row[u] - mean);
        // One frame has no spread to measure: it is taken as zero, so that the single
        // value becomes 0 instead of 0/0.
        const double var = valid > 1 ? sq / static_cast<double>(valid - 1) : 0.0;
        const double scale = 1.0 / (std::sqrt(var) + eps);
        for (int64_t u = 0; u < valid; ++u) row[u] = static_cast<float>((row[u] - mean) * scale);
      }
      if (pad == Pad::constant)
        for (size_t m = 0; m < bands; ++m) mel[m * T + (T - 1)] = 0.0f;
      break;
    }
  }

  out = std::move(mel);
  n_mels_out = c.num_mels;
  n_frames_out = static_cast<int32_t>(out_frames);
  return TRANSCRIBE_OK;
}

transcribe_status MelFrontend::log_mel_power_of_two(const float* samples, uint64_t n, int64_t T, int32_t n_threads,
                                                    std::vector<float>& mel) const {
  const MelConfig& c = config_;
  const std::vector<double> padded = padded_signal<double>(samples, n, c, pad_of(c.pad_mode) != Pad::none);
  const FrameSizes sizes = frame_sizes(c, n_bins_);
  const size_t n_fft = sizes.n_fft, bins = sizes.bins, hop = sizes.hop, bands = sizes.bands;
  std::vector<float> power(static_cast<size_t>(T) * bins);

  const transcribe_status s = run_workers(T, n_threads, [&](int64_t w, int64_t workers) {
    auto frame = alloc_real(n_fft);
    auto spectrum = alloc_complex(bins);
    for (int64_t u = w; u < T; u += workers) {
      const double* src = padded.data() + static_cast<size_t>(u) * hop;
      for (size_t j = 0; j < n_fft; ++j) frame[j] = src[j] * window_table_[j];
      fftw_execute_dft_r2c(fft_->plan, frame.get(), spectrum.get());
      float* row = power.data() + static_cast<size_t>(u) * bins;
      for (size_t k = 0; k < bins; ++k)
        row[k] = static_cast<float>(spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1]);
    }
  });
  if (s != TRANSCRIBE_OK) return s;

  mel.assign(bands * static_cast<size_t>(T), 0.0f);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, c.num_mels, static_cast<int>(T), n_bins_, 1.0f,
              filterbank_.data(), n_bins_, power.data(), n_bins_, 0.0f, mel.data(), static_cast<int>(T));

  if (max_relative(norm_of(c.normalize))) {
    for (float& x : mel) x = static_cast<float>(std::log10(std::max(static_cast<double>(x), 1e-10)));
  } else if (c.log_clamp_min > 0.0f) {
    for (float& x : mel) x = std::log(std::max(x, c.log_clamp_min));
  } else {
    const float guard = 0x1p-24f;
    for (float& x : mel) x = std::log(x + guard);
  }
  return TRANSCRIBE_OK;
}

transcribe_status MelFrontend::log_mel_mixed_radix(const float* samples, uint64_t n, int64_t T, int32_t n_threads,
                                                   std::vector<float>& mel) const {
  const MelConfig& c = config_;
  // This path always centres the signal; "none" pads with zeros like "constant".
  const std::vector<float> padded = padded_signal<float>(samples, n, c, true);
  const std::vector<float> window(window_table_.begin(), window_table_.end());
  const FrameSizes sizes = frame_sizes(c, n_bins_);
  const size_t n_fft = sizes.n_fft, bins = sizes.bins, hop = sizes.hop, bands = sizes.bands;
  const bool log10_scale = max_relative(norm_of(c.normalize));
  mel.assign(bands * static_cast<size_t>(T), 0.0f);

  return run_workers(T, n_threads, [&](int64_t w, int64_t workers) {
    std::vector<float> in(2 * n_fft);
    std::vector<float> spectrum(8 * n_fft);
    std::vector<float> power(bins);
    for (int64_t u = w; u < T; u += workers) {
      const float* src = padded.data() + static_cast<size_t>(u) * hop;
      for (size_t j = 0; j < n_fft; ++j) in[j] = src[j] * window[j];
      mixed_radix_fft_f32(in.data(), c.n_fft, twiddle_cos_.data(), twiddle_sin_.data(), c.n_fft, spectrum.data());
      for (size_t k = 0; k < bins; ++k)
        power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
      for (size_t m = 0; m < bands; ++m) {
        const float* weights = filterbank_.data() + m * bins;
        double dot = 0.0;
        for (int32_t k = band_bins_[m].first; k < band_bins_[m].second; ++k)
          dot += static_cast<double>(weights[k]) * power[k];
        mel[m * T + u] = static_cast<float>(log10_scale ? std::log10(std::max(dot, 1e-10))
                                                        : std::log(dot + 5.960464477539063e-08));
      }
    }
  });
}

}  // namespace transcribe
