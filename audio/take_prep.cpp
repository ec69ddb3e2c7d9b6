#include "audio/take_prep.h"

#include <algorithm>
#include <cmath>

namespace audio::record {

namespace {
constexpr float kScale = 32767.0f;  // the suppressor's 16-bit scale
}

TakePrep::TakePrep(std::unique_ptr<FrameSuppressor> suppressor, std::optional<vad::StreamPass> pass)
    : suppressor_(std::move(suppressor)), pass_(std::move(pass)), frame_(vad::kFrame) {
  out_.suppressed = suppressor_ != nullptr;
}

std::size_t opening_fade_length(std::size_t take_samples) {
  return take_samples <= 1 ? 0 : std::min<std::size_t>(take_samples, 160) / 2;
}

void TakePrep::push(std::span<const float> samples, float gain) {
  std::lock_guard lock(mu_);
  last_gain_ = gain;
  if (samples.empty() || !out_.all_finite) return;
  for (float x : samples) {
    if (!std::isfinite(x)) {
      // The take is salvaged from its spill at the stop; nothing here is used.
      out_.all_finite = false;
      return;
    }
    out_.input_sum_squares += static_cast<double>(x) * static_cast<double>(x);
  }
  if (suppressor_ && input_count_ == 0) prime_suppressor(*suppressor_);
  input_count_ += samples.size();
  if (!suppressor_) {
    out_.samples.insert(out_.samples.end(), samples.begin(), samples.end());
  } else {
    const std::size_t before = up_pending_.size();
    up_.push(samples, up_pending_);
    up_total_ += up_pending_.size() - before;
    suppress(up_pending_, false);
  }
  judge(gain);
}

// Runs the whole frames of `up` through the suppressor (and, at the end, the partial
// one and the all-zero frame that flushes its one-frame delay), handing the output after
// the delay on at 16 kHz.
void TakePrep::suppress(std::span<const float> up, bool last) {
  constexpr std::size_t kFrame = FrameSuppressor::kFrame;
  float in[kFrame];
  float out[kFrame];
  auto run = [&](std::span<const float> frame) {
    for (std::size_t i = 0; i < kFrame; ++i) in[i] = i < frame.size() ? frame[i] * kScale : 0.0f;
    suppressor_->process(in, out);
    std::size_t from = std::min(delay_left_, kFrame);
    delay_left_ -= from;
    for (std::size_t i = from; i < kFrame && up_emitted_ < up_total_; ++i, ++up_emitted_)
      up_out_.push_back(out[i] / kScale);
  };
  std::size_t at = 0;
  for (; at + kFrame <= up.size(); at += kFrame) run(up.subspan(at, kFrame));
  if (last) {
    if (at < up.size()) run(up.subspan(at));
    run({});
    at = up.size();
  }
  up_pending_.erase(up_pending_.begin(), up_pending_.begin() + static_cast<std::ptrdiff_t>(at));
  down_.interpolate(up_out_, out_.samples);
  up_out_.clear();
  if (last) down_.flush(out_.samples);
}

void TakePrep::judge(float gain, bool last) {
  if (!pass_) return;
  if (!last && out_.samples.size() < kSettle) return;
  while (judged_ + vad::kFrame <= out_.samples.size()) {
    for (std::size_t i = 0; i < vad::kFrame; ++i) frame_[i] = std::clamp(out_.samples[judged_ + i] * gain, -1.0f, 1.0f);
    pass_->push_frame(frame_);
    judged_ += vad::kFrame;
  }
}

PreparedTake TakePrep::finish(float gain) {
  std::lock_guard lock(mu_);
  finished_ = true;
  if (suppressor_ && out_.all_finite) {
    const std::size_t before = up_pending_.size();
    up_.flush(up_pending_);
    up_total_ += up_pending_.size() - before;
    suppress(up_pending_, true);
  }
  // The suppressor's round trip through 48 kHz gives the stream's length back; any
  // rounding at the end is evened out so the take keeps its length.
  out_.samples.resize(input_count_, 0.0f);
  judged_ = std::min(judged_, out_.samples.size());
  if (out_.all_finite) judge(gain, true);
  for (float x : out_.samples) out_.output_sum_squares += static_cast<double>(x) * static_cast<double>(x);
  if (pass_) {
    out_.voiced = pass_->voiced();
    out_.vad_error = pass_->error();
    pass_.reset();  // the next take may judge on the detector now
  }
  return std::move(out_);
}

TakePrep::SoFar TakePrep::so_far() const {
  std::lock_guard lock(mu_);
  SoFar s;
  if (finished_) return s;
  s.samples = out_.samples.size();
  s.gain = last_gain_;
  if (pass_) s.voiced = pass_->voiced();
  s.usable = out_.all_finite && pass_ && !pass_->error();
  return s;
}

std::vector<float> TakePrep::levelled(std::size_t from, std::size_t to, float gain) const {
  std::lock_guard lock(mu_);
  if (finished_ || from > to || to > out_.samples.size()) return {};
  std::vector<float> out(out_.samples.begin() + static_cast<std::ptrdiff_t>(from),
                         out_.samples.begin() + static_cast<std::ptrdiff_t>(to));
  for (float& x : out) x = std::clamp(x * gain, -1.0f, 1.0f);
  // The take is longer than its fade by the time anything is read early.
  const std::size_t fade = opening_fade_length(out_.samples.size());
  for (std::size_t i = from; i < std::min(fade, to); ++i) out[i - from] *= fade_weight(i, fade);
  return out;
}

void TakePrep::hold_gain(std::optional<float> gain) {
  std::lock_guard lock(mu_);
  out_.held_gain = gain;
}

}  // namespace audio::record
