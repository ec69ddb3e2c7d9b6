#include "transcription/take_windows.h"

#include <algorithm>
#include <cmath>

#include "audio/vad.h"
#include "base/logging.h"

namespace transcription {

namespace {
constexpr std::string_view kTarget = "murmel::transcription";
}  // namespace

double longest_pass_seconds(const ModelLimits& limits, double no_limit_seconds) {
  if (!limits.max_audio_seconds || !(*limits.max_audio_seconds > 0.0)) return no_limit_seconds;
  return std::min(no_limit_seconds, *limits.max_audio_seconds * kLimitShare);
}

meeting_asr::ChunkConfig fit_chunking(const meeting_asr::ChunkConfig& chunking, const ModelLimits& limits) {
  const double pass = longest_pass_seconds(limits, std::numeric_limits<double>::infinity());
  if (!std::isfinite(pass) || chunking.max_seconds + chunking.overlap_seconds <= pass) return chunking;
  meeting_asr::ChunkConfig fitted = chunking;
  fitted.overlap_seconds = std::min(chunking.overlap_seconds, pass / 8.0);
  const double max = pass - fitted.overlap_seconds;
  const double scale = chunking.max_seconds > 0.0 ? max / chunking.max_seconds : 0.0;
  fitted.max_seconds = max;
  fitted.target_seconds = chunking.target_seconds * scale;
  fitted.min_seconds = chunking.min_seconds * scale;
  return fitted;
}

std::expected<std::vector<meeting_asr::ChunkWindow>, std::string> plan_take_windows(
    double duration, const SpeechSpans& speech, const ModelLimits& limits, double single_pass_max_seconds,
    const meeting_asr::ChunkConfig& chunking) {
  using meeting_asr::BoundaryKind;
  if (duration <= longest_pass_seconds(limits, single_pass_max_seconds))
    return meeting_asr::windows_from_boundaries({0.0, duration}, {BoundaryKind::Edge, BoundaryKind::Edge}, chunking,
                                                0);
  if (auto valid = chunking.validate(); !valid) return std::unexpected(valid.error());
  const auto fitted = fit_chunking(chunking, limits);
  if (auto valid = fitted.validate(); !valid) return std::unexpected(valid.error());
  const meeting_asr::VoiceInRegion voice = [&](double, double) -> std::optional<SpeechSpans> { return speech; };
  return meeting_asr::plan_windows_on_voice(duration, voice, BoundaryKind::Edge, fitted, 0, 0.0);
}

std::optional<std::pair<meeting_asr::BoundaryKind, double>> split_point(const SpeechSpans& speech, double start,
                                                                         double end, double floor,
                                                                         double min_silence) {
  if (!(end - start >= 2.0 * floor)) return std::nullopt;
  return meeting_asr::pick_boundary(speech, (start + end) / 2.0, start + floor, end - floor, min_silence);
}

std::size_t sample_at(double seconds, double rate, std::size_t limit) {
  const double pos = std::round(std::max(seconds, 0.0) * rate);
  if (!(pos < static_cast<double>(limit))) return limit;  // also catches NaN
  return static_cast<std::size_t>(pos);
}

bool is_truncated_output(std::string_view error) { return error.find("output truncated") != std::string_view::npos; }

std::expected<std::vector<std::pair<double, double>>, std::string> LoudnessActivity::voiced_spans(
    std::span<const float> samples) {
  std::vector<std::pair<double, double>> spans;
  const auto frames = record::voiced_frames(samples, rate_);
  if (!frames) return spans;
  const double step = frames->frame_seconds;
  std::optional<std::size_t> run;
  for (std::size_t i = 0; i <= frames->flags.size(); ++i) {
    const bool voiced = i < frames->flags.size() && frames->flags[i] != 0;
    if (voiced && !run) run = i;
    if (!voiced && run) {
      spans.emplace_back(static_cast<double>(*run) * step, static_cast<double>(i) * step);
      run.reset();
    }
  }
  return spans;
}

SpeechSpans speech_spans_of(std::span<const float> samples, std::uint32_t rate, vad::ZuzezActivity& detector) {
  auto spans = detector.voiced_spans(samples);
  if (spans) return std::move(*spans);
  logging::warn(kTarget, "speech detector failed over the take ({}) — cutting by loudness", spans.error());
  LoudnessActivity loudness(rate);
  return loudness.voiced_spans(samples).value_or(SpeechSpans{});
}

}  // namespace transcription
