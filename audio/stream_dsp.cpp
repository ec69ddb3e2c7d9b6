#include "audio/stream_dsp.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"

namespace audio::record {

namespace {
constexpr std::string_view kTarget = "murmel::audio::stream_dsp";
}

StreamDsp::StreamDsp(std::uint32_t sample_rate, std::uint16_t channels)
    : resampler_(sample_rate, 16000),
      high_pass_(resample::Biquad::high_pass(sample_rate, 80.0f)),
      sample_rate_(sample_rate),
      channels_(channels == 0 ? std::uint16_t{1} : channels) {}

void StreamDsp::install(std::optional<CaptureJournal> journal, std::optional<SpillWriter> spill,
                        std::shared_ptr<TakePrep> prep) {
  journal_ = std::move(journal);
  spill_ = std::move(spill);
  prep_ = std::move(prep);
}

float StreamDsp::gain() const {
  if (!all_finite_ || sample_count_ == 0) return 1.0f;
  const double rms = std::sqrt(sum_squares_ / static_cast<double>(sample_count_));
  if (!std::isfinite(rms) || rms < 0.0001 || !std::isnormal(peak_) || peak_ <= 0.0f) return 1.0f;
  return std::min({static_cast<float>(0.1 / rms), 0.99f / peak_, 64.0f});
}

void StreamDsp::hand_on(std::size_t from) {
  send_to_journal(from);
  if (prep_ && from < output_.size())
    prep_->push(std::span<const float>(output_).subspan(from), gain());
}

void StreamDsp::push(std::span<const float> in) {
  if (in.empty()) return;
  mono_.clear();
  if (channels_ == 1) {
    mono_.assign(in.begin(), in.end());
  } else {
    resample::downmix(in, channels_, mono_);
  }
  if (high_pass_) high_pass_->process(mono_);
  for (float x : mono_) {
    if (!std::isfinite(x)) {
      all_finite_ = false;
      continue;
    }
    sum_squares_ += static_cast<double>(x) * static_cast<double>(x);
    ++sample_count_;
    peak_ = std::max(peak_, std::fabs(x));
  }
  std::size_t before = output_.size();
  resampler_.push(mono_, output_);
  hand_on(before);
  drain_to_spill(false);
}

void StreamDsp::send_to_journal(std::size_t from) {
  if (!journal_ || from >= output_.size()) return;
  JournalSamples msg;
  msg.samples.reserve(output_.size() - from);
  for (std::size_t i = from; i < output_.size(); ++i) msg.samples.push_back(journal_sample(output_[i]));
  journal_->send(std::move(msg));
}

void StreamDsp::drain_to_spill(bool final) {
  std::size_t keep = final ? 0 : kKeepInMemory;
  if (output_.size() <= keep || !spill_) return;
  // After a failure the writer stays (so the take's spilled beginning is kept) but is
  // never written again; the rest of the take accumulates in memory.
  if (spill_->failed() || !spill_->has_wav()) return;
  std::size_t n = output_.size() - keep;
  std::uint64_t before = spill_->written();
  auto r = spill_->write(std::span<const float>(output_.data(), n));
  std::size_t moved = r ? n : static_cast<std::size_t>(spill_->written() - before);
  spilled_ += moved;
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(moved));
  if (!r)
    base::logging::warn(kTarget, "M3 capture spill failed after {} samples ({}) — the take stays in RAM",
                        spill_->written(), r.error());
}

void StreamDsp::retune(std::uint32_t sample_rate, std::uint16_t channels) {
  std::size_t before = output_.size();
  resampler_.flush(output_);
  hand_on(before);
  sample_rate_ = sample_rate;
  channels_ = channels == 0 ? std::uint16_t{1} : channels;
  high_pass_ = resample::Biquad::high_pass(sample_rate, 80.0f);
  resampler_ = resample::StreamResampler(sample_rate, 16000);
}

CapturedAudio StreamDsp::take() {
  std::size_t before = output_.size();
  resampler_.flush(output_);
  const float gain = this->gain();
  hand_on(before);
  drain_to_spill(true);

  CapturedAudio audio;
  if (spill_) {
    SpillWriter spill = std::move(*spill_);
    spill_.reset();
    bool damaged = spill.failed() && spill.written() > 0;
    if (spill.written() > 0) {
      auto done = spill.finish();
      if (done) {
        audio.spill = std::move(*done);
      } else {
        base::logging::warn(kTarget, "M3 capture spill could not be closed: {}", done.error());
        // Memory holds only what was never spilled: without the file, the take is
        // incomplete unless nothing had been spilled yet.
        damaged = damaged || spilled_ > 0;
      }
    } else {
      spill.discard();
    }
    audio.damaged = damaged;
  }
  if (prep_) audio.prepared = prep_->finish(gain);
  prep_.reset();
  audio.samples = std::move(output_);
  audio.journal = std::move(journal_);
  audio.sample_rate = sample_rate_;
  audio.gain = gain;
  *this = StreamDsp(sample_rate_, channels_);
  return audio;
}

}  // namespace audio::record
