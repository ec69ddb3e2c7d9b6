#include "transcription/early_passes.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "audio/take_prep.h"
#include "audio/vad.h"

namespace transcription {

EarlyPasses::Key EarlyPasses::key_of(std::span<const float> samples, bool timed,
                                     const std::optional<std::string>& language,
                                     const std::optional<std::string>& prompt) {
  const std::string_view bytes(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
  return Key{samples.size(), std::hash<std::string_view>{}(bytes), timed, language, prompt};
}

const EarlyPasses::Entry* EarlyPasses::find(const Key& key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

void EarlyPasses::add(Entry entry) {
  std::lock_guard lock(mu_);
  if (!find(entry.key)) entries_.push_back(std::move(entry));
}

void EarlyPasses::add_text(std::span<const float> samples, const std::optional<std::string>& language,
                           const std::optional<std::string>& prompt, std::string text) {
  add(Entry{key_of(samples, false, language, prompt), std::move(text), {}});
}

void EarlyPasses::add_timed(std::span<const float> samples, const std::optional<std::string>& language,
                            const std::optional<std::string>& prompt, asr_engine::TimedTranscript timed) {
  add(Entry{key_of(samples, true, language, prompt), {}, std::move(timed)});
}

std::optional<EarlyPasses::Entry> EarlyPasses::use(const Key& key) {
  std::lock_guard lock(mu_);
  const Entry* e = find(key);
  if (!e) return std::nullopt;
  ++used_;
  return *e;
}

std::optional<std::string> EarlyPasses::text_for(std::span<const float> samples,
                                                 const std::optional<std::string>& language,
                                                 const std::optional<std::string>& prompt) {
  auto e = use(key_of(samples, false, language, prompt));
  if (!e) return std::nullopt;
  return std::move(e->text);
}

std::optional<asr_engine::TimedTranscript> EarlyPasses::timed_for(std::span<const float> samples,
                                                                  const std::optional<std::string>& language,
                                                                  const std::optional<std::string>& prompt) {
  auto e = use(key_of(samples, true, language, prompt));
  if (!e) return std::nullopt;
  return std::move(e->timed);
}

bool EarlyPasses::has_text(std::span<const float> samples, const std::optional<std::string>& language,
                           const std::optional<std::string>& prompt) const {
  const auto key = key_of(samples, false, language, prompt);
  std::lock_guard lock(mu_);
  return find(key) != nullptr;
}

bool EarlyPasses::has_timed(std::span<const float> samples, const std::optional<std::string>& language,
                            const std::optional<std::string>& prompt) const {
  const auto key = key_of(samples, true, language, prompt);
  std::lock_guard lock(mu_);
  return find(key) != nullptr;
}

std::size_t EarlyPasses::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t EarlyPasses::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::expected<std::vector<std::pair<double, double>>, std::string> DecidedSpeech::voiced_spans(
    std::span<const float> samples) {
  return spans_of_take(samples.size());
}

SpeechSpans DecidedSpeech::spans_of_take(std::size_t take_samples) const {
  const std::size_t from = std::min(from_frame_, voiced_.size());
  const std::size_t to = std::min(from + take_samples / audio::vad::kFrame, voiced_.size());
  const std::vector<bool> take(voiced_.begin() + static_cast<std::ptrdiff_t>(from),
                               voiced_.begin() + static_cast<std::ptrdiff_t>(to));
  return audio::vad::spans_of_decisions(take, take_samples, rate_);
}

EarlyPlan plan_early_passes(const std::vector<bool>& stream_voiced, std::size_t stream_samples,
                            const ModelLimits& limits, const TakeDecodeConfig& config) {
  EarlyPlan plan;
  const double rate = config.sample_rate < 2 ? 1.0 : static_cast<double>(config.sample_rate);
  // Where the take's trim would cut it: its speech as the trim's state machine marks it.
  const auto marked = audio::vad::mark_speech(stream_voiced);
  std::size_t first = marked.size(), end = 0, frames = 0;
  for (std::size_t i = 0; i < marked.size(); ++i) {
    if (!marked[i]) continue;
    first = std::min(first, i);
    end = i + 1;
    ++frames;
  }
  if (frames * audio::vad::kFrame < audio::vad::kMinSpeechSamples) return plan;
  const std::size_t start = first * audio::vad::kFrame;
  const std::size_t from = start > audio::vad::kTrimPadding ? start - audio::vad::kTrimPadding : 0;
  const std::size_t trim_end = end * audio::vad::kFrame + audio::vad::kTrimPadding;
  // Out of speech with the trim's end and the closing fade behind the recording: were
  // the key to come up now, the take would end at `trim_end`.
  const bool paused = !marked.back() &&
                      trim_end + audio::record::opening_fade_length(stream_samples) <= stream_samples &&
                      stream_voiced.size() >= trim_end / audio::vad::kFrame;
  const std::size_t to = paused ? trim_end : stream_samples;
  if (to <= from) return plan;
  plan.stream_from = from;
  const std::size_t count = to - from;
  const double duration = static_cast<double>(count) / rate;

  auto whole = [&] {
    if (paused) plan.passes.push_back(EarlyPass{0, count, false, true});
    return plan;
  };
  if (duration <= longest_pass_seconds(limits, config.single_pass_max_seconds)) return whole();
  const DecidedSpeech speech(stream_voiced, from / audio::vad::kFrame, config.sample_rate);
  auto windows =
      plan_take_windows(duration, speech.spans_of_take(count), limits, config.single_pass_max_seconds, config.chunking);
  if (!windows || windows->size() < 2) return whole();
  const double max = fit_chunking(config.chunking, limits).max_seconds;
  for (std::size_t i = 0; i < windows->size(); ++i) {
    const auto& w = (*windows)[i];
    // A window that ends in a pause is settled once the speech after it has been judged;
    // one cut on the clock only once its whole search region has.
    const double decided_by =
        w.end_boundary == long_audio::BoundaryKind::Silence ? w.content_end : w.content_start + max;
    const bool settled = i + 1 < windows->size() && decided_by + kSettledSeconds <= duration;
    if (!settled && !paused) break;
    const std::size_t lo = sample_at(w.audio_start, rate, count);
    const std::size_t hi = std::max(lo, sample_at(w.audio_end, rate, count));
    if (lo < hi) plan.passes.push_back(EarlyPass{lo, hi, true, !settled});
  }
  return plan;
}

}  // namespace transcription
