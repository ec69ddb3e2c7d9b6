#include "audio/vad.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio/silero.h"

namespace audio::vad {

namespace {
constexpr std::size_t kPadding = kTrimPadding;
constexpr std::size_t kMinVoicedSamples = kMinSpeechSamples;

// Runs of marked frames as sample spans.
SampleSpans runs_to_spans(const std::vector<bool>& marked) {
  SampleSpans spans;
  std::size_t i = 0;
  while (i < marked.size()) {
    if (!marked[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < marked.size() && marked[j]) ++j;
    spans.emplace_back(i * kFrame, j * kFrame);
    i = j;
  }
  return spans;
}
}  // namespace

SileroVad::SileroVad(std::unique_ptr<SileroModel> model) : model_(std::move(model)) {}
SileroVad::~SileroVad() = default;

void SileroVad::reset() { model_->reset(); }

std::expected<bool, std::string> SileroVad::is_zuzez(std::span<const float> frame) {
  if (frame.size() != kFrame) return std::unexpected(fmt::format("expected {} samples, got {}", kFrame, frame.size()));
  auto p = model_->probability(frame);
  if (!p) return std::unexpected(fmt::format("silero compute: {}", p.error()));
  return *p > threshold_;
}

std::expected<std::shared_ptr<WarmVad>, std::string> WarmVad::load(const std::filesystem::path& model) {
  auto opened = SileroModel::open(model);
  if (!opened) return std::unexpected(fmt::format("load silero vad: {}", opened.error()));
  // The second session only lets takes be judged while they record; without it they
  // are judged after they end, as before.
  std::unique_ptr<FrameVad> take;
  if (auto second = SileroModel::open(model)) take = std::make_unique<SileroVad>(std::move(*second));
  return std::make_shared<WarmVad>(std::make_unique<SileroVad>(std::move(*opened)), std::move(take));
}

WarmVad::WarmVad(std::unique_ptr<FrameVad> classifier, std::unique_ptr<FrameVad> take_classifier)
    : classifier_(std::move(classifier)), take_classifier_(std::move(take_classifier)) {}

std::optional<StreamPass> WarmVad::begin_stream() {
  auto self = weak_from_this().lock();  // a pass keeps its detector alive
  if (!take_classifier_ || !self) return std::nullopt;
  std::unique_lock lock(take_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  take_classifier_->reset();
  return StreamPass(std::move(self), std::move(lock), *take_classifier_);
}

StreamPass::StreamPass(std::shared_ptr<WarmVad> owner, std::unique_lock<std::mutex> lock, FrameVad& classifier)
    : owner_(std::move(owner)), lock_(std::move(lock)), classifier_(&classifier) {}

void StreamPass::push_frame(std::span<const float> frame) {
  if (error_) return;
  auto v = classifier_->is_zuzez(frame);
  if (!v) {
    error_ = v.error();
    return;
  }
  voiced_.push_back(*v);
}

std::expected<std::vector<bool>, std::string> WarmVad::frame_pass(std::span<const float> samples, std::uint32_t rate) {
  if (rate != kRate) return std::unexpected(fmt::format("silero needs {} Hz, got {}", kRate, rate));
  if (samples.size() < kFrame) return std::unexpected(std::string("clip shorter than one VAD frame"));
  std::lock_guard lock(mu_);
  classifier_->reset();
  const std::size_t n = samples.size() / kFrame;
  std::vector<bool> voiced(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = classifier_->is_zuzez(samples.subspan(i * kFrame, kFrame));
    if (!v) return std::unexpected(v.error());
    voiced[i] = *v;
  }
  return voiced;
}

std::vector<bool> mark_speech(const std::vector<bool>& voiced, unsigned pre_roll, unsigned hangover,
                              unsigned min_onset) {
  std::vector<bool> marked(voiced.size());
  bool in_speech = false;
  unsigned hang_left = 0, onset_run = 0;
  for (std::size_t i = 0; i < voiced.size(); ++i) {
    if (in_speech) {
      if (voiced[i]) {
        hang_left = hangover;
        marked[i] = true;
      } else if (hang_left > 0) {
        --hang_left;
        marked[i] = true;
      } else {
        in_speech = false;
      }
    } else if (voiced[i]) {
      if (++onset_run >= std::max(min_onset, 1u)) {
        in_speech = true;
        hang_left = hangover;
        onset_run = 0;
        for (std::size_t k = i - std::min<std::size_t>(i, pre_roll); k <= i; ++k) marked[k] = true;
      }
    } else {
      onset_run = 0;
    }
  }
  return marked;
}

std::expected<Isolated, std::string> WarmVad::isolate(std::span<const float> samples, std::uint32_t rate) {
  auto voiced = frame_pass(samples, rate);
  if (!voiced) return std::unexpected(voiced.error());
  return isolate_decided(*voiced, samples, rate);
}

Isolated isolate_decided(const std::vector<bool>& voiced, std::span<const float> samples, std::uint32_t rate) {
  const auto spans = runs_to_spans(mark_speech(voiced));
  std::size_t voiced_samples = 0;
  for (auto [a, b] : spans) voiced_samples += b - a;
  Isolated out;
  out.voiced_seconds = static_cast<double>(voiced_samples) / rate;
  if (voiced_samples < kMinVoicedSamples) return out;
  out.has_speech = true;
  const std::size_t from = spans.front().first > kPadding ? spans.front().first - kPadding : 0;
  const std::size_t to = std::min(spans.back().second + kPadding, samples.size());
  if (from < to && to - from < samples.size()) {
    out.trimmed = trim_to_voiced(samples, spans);
    out.trimmed_from = from;
  }
  return out;
}

std::expected<std::vector<std::pair<double, double>>, std::string> WarmVad::speech_spans(
    std::span<const float> samples, std::uint32_t rate) {
  auto decided = frame_pass(samples, rate);
  if (!decided) return std::unexpected(decided.error());
  return spans_of_decisions(*decided, samples.size(), rate);
}

std::vector<std::pair<double, double>> spans_of_decisions(const std::vector<bool>& decided, std::size_t count,
                                                          std::uint32_t rate) {
  std::vector<bool> voiced = decided;
  const std::size_t n = voiced.size();
  // A single voiced frame between unvoiced ones is a click, not speech.
  for (std::size_t i = 0; i < n; ++i) {
    bool before = i > 0 && decided[i - 1];
    bool after = i + 1 < n && decided[i + 1];
    if (decided[i] && !before && !after) voiced[i] = false;
  }
  std::vector<bool> widened(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!voiced[i]) continue;
    widened[i] = true;
    if (i > 0) widened[i - 1] = true;
    if (i + 1 < n) widened[i + 1] = true;
  }
  std::vector<std::pair<double, double>> out;
  for (auto [a, b] : runs_to_spans(widened))
    out.emplace_back(static_cast<double>(a) / rate, static_cast<double>(std::min(b, count)) / rate);
  return out;
}

std::vector<float> trim_to_voiced(std::span<const float> samples, const SampleSpans& spans) {
  if (spans.empty()) return {samples.begin(), samples.end()};
  std::size_t first = spans.front().first, last = spans.front().second;
  for (auto [a, b] : spans) {
    first = std::min(first, a);
    last = std::max(last, b);
  }
  const std::size_t from = first > kPadding ? first - kPadding : 0;
  const std::size_t to = std::min(last + kPadding, samples.size());
  if (from < to) return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(to)};
  return {samples.begin(), samples.end()};
}

}  // namespace audio::vad

namespace audio::record {

std::optional<VoicedFrames> voiced_frames(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty() || rate == 0) return std::nullopt;
  const std::size_t f = std::max<std::size_t>(1, rate / 50);
  if (samples.size() < f) return std::nullopt;
  const std::size_t n = samples.size() / f;
  std::vector<float> rms(n);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0;
    for (std::size_t k = 0; k < f; ++k) {
      const float x = samples[i * f + k];
      sum += x * x;
    }
    rms[i] = std::sqrt(sum / static_cast<float>(f));
  }
  std::vector<float> sorted = rms;
  std::sort(sorted.begin(), sorted.end());
  const float noise = sorted[static_cast<std::size_t>(static_cast<double>(n) * 0.1)];
  const float peak = sorted.back();
  const float adaptive = noise > 0.4f * peak ? 0.3f * peak : std::max(3.0f * noise, 0.06f * peak);
  const float threshold = std::max(0.0001f, adaptive);

  std::vector<std::uint8_t> raw(n);
  for (std::size_t i = 0; i < n; ++i) raw[i] = rms[i] > threshold ? 1 : 0;
  const double frame_seconds = static_cast<double>(f) / rate;
  // Short gaps inside speech are part of it: bridge runs of up to 300 ms.
  const std::size_t bridge = static_cast<std::size_t>(std::lround(0.3 / frame_seconds)) + 1;
  std::vector<std::uint8_t> flags = raw;
  std::optional<std::size_t> last;
  for (std::size_t j = 0; j < n; ++j) {
    if (!raw[j]) continue;
    if (last && j - *last <= bridge)
      for (std::size_t k = *last + 1; k < j; ++k) flags[k] = 1;
    last = j;
  }
  return VoicedFrames{std::move(flags), frame_seconds};
}

}  // namespace audio::record
