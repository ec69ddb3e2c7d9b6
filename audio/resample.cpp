#include "audio/resample.h"

#include <algorithm>
#include <cmath>

namespace audio::resample {

namespace {

// Constants kept in single precision so coefficients match across builds.
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;

struct Trig {
  float c, s;
};

std::optional<Trig> angle(std::uint32_t rate, float cutoff) {
  if (rate == 0 || !std::isfinite(cutoff) || cutoff <= 0.0f) return std::nullopt;
  if (static_cast<double>(cutoff) >= static_cast<double>(rate) / 2.0) return std::nullopt;
  float w0 = kTwoPi * cutoff / static_cast<float>(rate);
  return Trig{std::cos(w0), std::sin(w0)};
}

std::optional<Biquad> finish(Biquad b) {
  for (float v : {b.b0, b.b1, b.b2, b.a1, b.a2})
    if (!std::isfinite(v)) return std::nullopt;
  return b;
}

}  // namespace

std::optional<Biquad> Biquad::high_pass(std::uint32_t sample_rate, float cutoff_hz) {
  auto t = angle(sample_rate, cutoff_hz);
  if (!t) return std::nullopt;
  float alpha = t->s / 1.4142135f;
  float a0 = 1.0f + alpha;
  if (a0 == 0.0f || !std::isfinite(a0)) return std::nullopt;
  Biquad b;
  b.b0 = (1.0f + t->c) / 2.0f / a0;
  b.b1 = -(1.0f + t->c) / a0;
  b.b2 = b.b0;
  b.a1 = -2.0f * t->c / a0;
  b.a2 = (1.0f - alpha) / a0;
  return finish(b);
}

std::optional<Biquad> Biquad::low_pass(std::uint32_t sample_rate, float cutoff_hz, float q) {
  if (!std::isfinite(q) || q <= 0.0f) return std::nullopt;
  auto t = angle(sample_rate, cutoff_hz);
  if (!t) return std::nullopt;
  float alpha = t->s / (2.0f * q);
  float a0 = 1.0f + alpha;
  if (a0 == 0.0f || !std::isfinite(a0)) return std::nullopt;
  Biquad b;
  b.b0 = (1.0f - t->c) / 2.0f / a0;
  b.b1 = (1.0f - t->c) / a0;
  b.b2 = b.b0;
  b.a1 = -2.0f * t->c / a0;
  b.a2 = (1.0f - alpha) / a0;
  return finish(b);
}

bool Biquad::process(std::span<float> samples) {
  for (float& x : samples) {
    float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    if (!std::isfinite(y)) {
      x1 = x2 = y1 = y2 = 0.0f;
      return false;
    }
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    x = y;
  }
  return true;
}

std::optional<LowPassCascade> LowPassCascade::butterworth(std::uint32_t sample_rate, unsigned order,
                                                          float cutoff_hz) {
  unsigned n = order / 2;
  if (n == 0) return std::nullopt;
  LowPassCascade cascade;
  for (unsigned k = 0; k < n; ++k) {
    float q = 1.0f / (2.0f * std::sin(static_cast<float>(2 * k + 1) * kPi / (2.0f * static_cast<float>(order))));
    auto section = Biquad::low_pass(sample_rate, cutoff_hz, q);
    if (!section) return std::nullopt;
    cascade.sections.push_back(*section);
  }
  return cascade;
}

bool LowPassCascade::process(std::span<float> samples) {
  bool clean = true;
  for (auto& s : sections) clean = s.process(samples) && clean;
  return clean;
}

void downmix(std::span<const float> interleaved, std::size_t channels, std::vector<float>& out) {
  for (std::size_t at = 0; at < interleaved.size(); at += channels) {
    const std::size_t n = std::min(channels, interleaved.size() - at);
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += interleaved[at + i];
    out.push_back(sum / static_cast<float>(n));
  }
}

float decimation_cutoff(std::uint32_t output_rate) {
  return std::min(0.45f * static_cast<float>(output_rate), 7200.0f);
}

StreamResampler::StreamResampler(std::uint32_t input_rate, std::uint32_t output_rate) {
  if (input_rate != 0 && output_rate != 0)
    ratio_ = static_cast<double>(input_rate) / static_cast<double>(output_rate);
  if (output_rate > 0 && output_rate < input_rate) {
    low_pass_ = LowPassCascade::butterworth(input_rate, 8, decimation_cutoff(output_rate));
    if (low_pass_) scratch_.reserve(input_rate);
  }
}

void StreamResampler::push(std::span<const float> input, std::vector<float>& output) {
  if (input.empty()) return;
  if (!low_pass_) {
    interpolate(input, output);
    return;
  }
  scratch_.assign(input.begin(), input.end());
  low_pass_->process(scratch_);
  interpolate(scratch_, output);
}

void StreamResampler::interpolate(std::span<const float> input, std::vector<float>& output) {
  history_.insert(history_.end(), input.begin(), input.end());
  total_in_ += input.size();
  auto end = static_cast<std::uint64_t>(std::floor(static_cast<double>(total_in_) / ratio_));
  while (next_out_ < end) {
    double p = ratio_ * static_cast<double>(next_out_);
    auto f = static_cast<std::uint64_t>(std::floor(p));
    if (f + 1 >= total_in_) break;  // the right neighbour has not arrived yet
    float x0 = history_[f - base_];
    float x1 = history_[f + 1 - base_];
    auto t = static_cast<float>(p - static_cast<double>(f));
    output.push_back((1.0f - t) * x0 + t * x1);
    ++next_out_;
  }
  auto needed = static_cast<std::uint64_t>(std::floor(ratio_ * static_cast<double>(next_out_)));
  std::uint64_t k = needed > base_ ? needed - base_ : 0;
  k = std::min<std::uint64_t>(k, history_.size());
  history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(k));
  base_ += k;
}

void StreamResampler::flush(std::vector<float>& output) {
  auto end = static_cast<std::uint64_t>(std::floor(static_cast<double>(total_in_) / ratio_));
  while (next_out_ < end) {
    double p = ratio_ * static_cast<double>(next_out_);
    auto f = static_cast<std::uint64_t>(std::floor(p));
    if (f < base_) break;
    std::uint64_t d = f - base_;
    if (d >= history_.size()) break;
    float x0 = history_[d];
    float x1 = history_[std::min<std::uint64_t>(d + 1, history_.size() - 1)];
    auto t = static_cast<float>(p - static_cast<double>(f));
    output.push_back((1.0f - t) * x0 + t * x1);
    ++next_out_;
  }
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t input_rate,
                                   std::uint32_t output_rate) {
  std::vector<float> out;
  if (samples.empty() || input_rate == 0 || output_rate == 0) return out;
  double step = static_cast<double>(input_rate) / static_cast<double>(output_rate);
  auto n = static_cast<std::size_t>(std::floor(static_cast<double>(samples.size()) / step));
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    double p = step * static_cast<double>(i);
    auto f = static_cast<std::size_t>(std::floor(p));
    if (f >= samples.size()) break;
    float x0 = samples[f];
    float x1 = samples[std::min(samples.size() - 1, f + 1)];
    auto t = static_cast<float>(p - static_cast<double>(f));
    out.push_back((1.0f - t) * x0 + t * x1);
  }
  return out;
}

std::vector<float> resample_decimate(std::span<const float> samples, std::uint32_t input_rate,
                                     std::uint32_t output_rate) {
  if (output_rate > 0 && output_rate < input_rate) {
    if (auto cascade = LowPassCascade::butterworth(input_rate, 8, decimation_cutoff(output_rate))) {
      std::vector<float> filtered(samples.begin(), samples.end());
      if (cascade->process(filtered)) return resample_linear(filtered, input_rate, output_rate);
    }
  }
  return resample_linear(samples, input_rate, output_rate);
}

}  // namespace audio::resample
