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

long_audio::ChunkConfig fit_chunking(const long_audio::ChunkConfig& chunking, const ModelLimits& limits) {
  const double pass = longest_pass_seconds(limits, std::numeric_limits<double>::infinity());
  if (!std::isfinite(pass) || chunking.max_seconds + chunking.overlap_seconds <= pass) return chunking;
  long_audio::ChunkConfig fitted = chunking;
  fitted.overlap_seconds = std::min(chunking.overlap_seconds, pass / 8.0);
  const double max = pass - fitted.overlap_seconds;
  const double scale = chunking.max_seconds > 0.0 ? max / chunking.max_seconds : 0.0;
  fitted.max_seconds = max;
  fitted.target_seconds = chunking.target_seconds * scale;
  fitted.min_seconds = chunking.min_seconds * scale;
  return fitted;
}

namespace {

// Cuts that depend only on the speech before them, so a take still being spoken is cut
// where its finished form will be: each window ends in the first pause after its
// shortest content. The last window is then short, and little is left to decode once the
// take has ended.
std::vector<long_audio::ChunkWindow> cut_at_first_pauses(double duration, const SpeechSpans& speech,
                                                          const long_audio::ChunkConfig& chunking) {
  using long_audio::BoundaryKind;
  SpeechSpans spans = speech;
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> cuts{0.0};
  std::vector<BoundaryKind> kinds{BoundaryKind::Edge};
  // A content length that does not advance (only with an unvalidated chunking) or an
  // endless take would never leave this loop.
  if (!(chunking.min_seconds > 0.0) || !(chunking.target_seconds > 0.0) || !std::isfinite(duration))
    return long_audio::plan_windows_fixed(BoundaryKind::Edge, chunking, 0, duration, 0.0);
  while (true) {
    const double prev = cuts.back();
    const double low = prev + chunking.min_seconds;
    const double high = prev + chunking.max_seconds;
    // The first pause of at least the shortest silence that lies past `low` and that
    // speech ends inside the take; the take's closing silence is no pause.
    std::optional<double> cut;
    std::optional<double> heard_to;  // where the speech before the pause ends
    for (const auto& [a, b] : spans) {
      if (a > high || a >= duration) break;
      if (heard_to) {
        const double from = std::max(*heard_to, low);
        if (a - from >= chunking.min_silence_seconds) {
          cut = std::max((from + a) / 2.0, a - 0.05);  // 50 ms before speech resumes where the pause allows
          break;
        }
      }
      heard_to = std::max(heard_to.value_or(b), b);
    }
    // Speech that stopped before the longest content and resumes (if ever) only after it:
    // the window ends in that silence, at its longest, with nothing cut.
    if (!cut && heard_to && *heard_to + chunking.min_silence_seconds <= high && high < duration) cut = high;
    if (cut) {
      cuts.push_back(*cut);
      kinds.push_back(BoundaryKind::Silence);
    } else if (high < duration) {
      cuts.push_back(prev + chunking.target_seconds);  // no pause in reach: on the clock
      kinds.push_back(BoundaryKind::FixedClock);
    } else {
      cuts.push_back(duration);
      kinds.push_back(BoundaryKind::Edge);
      return long_audio::windows_from_boundaries(cuts, kinds, chunking, 0);
    }
  }
}

}  // namespace

std::expected<std::vector<long_audio::ChunkWindow>, std::string> plan_take_windows(
    double duration, const SpeechSpans& speech, const ModelLimits& limits, double single_pass_max_seconds,
    const long_audio::ChunkConfig& chunking) {
  using long_audio::BoundaryKind;
  if (duration <= longest_pass_seconds(limits, single_pass_max_seconds))
    return long_audio::windows_from_boundaries({0.0, duration}, {BoundaryKind::Edge, BoundaryKind::Edge}, chunking, 0);
  if (auto valid = chunking.validate(); !valid) return std::unexpected(valid.error());
  const auto fitted = fit_chunking(chunking, limits);
  if (auto valid = fitted.validate(); !valid) return std::unexpected(valid.error());
  return cut_at_first_pauses(duration, speech, fitted);
}

std::optional<std::pair<long_audio::BoundaryKind, double>> split_point(const SpeechSpans& speech, double start,
                                                                        double end, double floor, double min_silence) {
  if (!(end - start >= 2.0 * floor)) return std::nullopt;
  return long_audio::pick_boundary(speech, (start + end) / 2.0, start + floor, end - floor, min_silence);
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
  const auto frames = audio::record::voiced_frames(samples, rate_);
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

SpeechSpans speech_spans_of(std::span<const float> samples, std::uint32_t rate, audio::vad::ZuzezActivity& detector) {
  auto spans = detector.voiced_spans(samples);
  if (spans) return std::move(*spans);
  base::logging::warn(kTarget, "speech detector failed over the take ({}) — cutting by loudness", spans.error());
  LoudnessActivity loudness(rate);
  return loudness.voiced_spans(samples).value_or(SpeechSpans{});
}

}  // namespace transcription
