#include "transcription/chunk_plan.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <sndfile.h>

#include <fmt/format.h>

#include "audio/voice_activity.h"
#include "base/logging.h"

namespace transcription::long_audio {

namespace {
// One decode must finish within the service's per-pass time-out; at a real-time factor of
// 0.5 that leaves this much audio.
constexpr double kDecodeTimeoutSeconds = 120.0;
constexpr double kAssumedRtf = 0.5;
constexpr double kWidestDecodeSeconds = kDecodeTimeoutSeconds * kAssumedRtf;
constexpr std::string_view kTarget = "murmel::meetings::chunker";

struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndHandle = std::unique_ptr<SNDFILE, SndCloser>;

std::expected<std::pair<SndHandle, SF_INFO>, std::string> open_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SndHandle f(sf_open(path.c_str(), SFM_READ, &info));
  if (!f) return std::unexpected(fmt::format("open {}: {}", path.string(), sf_strerror(nullptr)));
  return std::pair{std::move(f), info};
}

std::int64_t sample_at(double seconds, std::int64_t frames) {
  const double s = std::floor(std::max(seconds, 0.0) * kMeetingRate);
  if (!(s < static_cast<double>(frames))) return frames;  // also NaN
  return static_cast<std::int64_t>(s);
}
}  // namespace

std::expected<WavWindows, std::string> WavWindows::open(const std::filesystem::path& path) {
  auto opened = open_wav(path);
  if (!opened) return std::unexpected(opened.error());
  const SF_INFO& info = opened->second;
  if (info.channels != 1)
    return std::unexpected(fmt::format("{} is {}-channel; meeting audio is mono", path.string(), info.channels));
  if (info.samplerate != kMeetingRate)
    return std::unexpected(
        fmt::format("{} is {} Hz; meeting audio is {} Hz", path.string(), info.samplerate, kMeetingRate));
  return WavWindows(path, static_cast<std::int64_t>(info.frames));
}

double WavWindows::total_seconds() const { return static_cast<double>(frames_) / kMeetingRate; }

std::expected<std::vector<float>, std::string> WavWindows::window(double start, double end) const {
  const auto first = sample_at(start, frames_);
  const auto last = sample_at(end, frames_);
  if (last <= first) return std::vector<float>{};
  auto opened = open_wav(path_);
  if (!opened) return std::unexpected(opened.error());
  SNDFILE* f = opened->first.get();
  if (sf_seek(f, first, SEEK_SET) < 0)
    return std::unexpected(fmt::format("seek {} to {}: {}", path_.string(), first, sf_strerror(f)));
  // libsndfile scales integer samples by 1 / 2^(bits-1) and passes float samples through.
  std::vector<float> out(static_cast<std::size_t>(last - first));
  const auto got = sf_readf_float(f, out.data(), static_cast<sf_count_t>(out.size()));
  if (got < 0) return std::unexpected(fmt::format("read {}: {}", path_.string(), sf_strerror(f)));
  out.resize(static_cast<std::size_t>(got));
  return out;
}

std::pair<BoundaryKind, double> pick_boundary(std::vector<std::pair<double, double>> spans, double preferred,
                                              double low, double high, double min_silence) {
  if (!(low < high)) return {BoundaryKind::FixedClock, low};
  std::erase_if(spans, [&](const auto& s) { return !(s.second > low && s.first < high); });
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<double, double>> pauses;
  double cursor = low;
  for (const auto& [start, end] : spans) {
    const double s = std::max(start, low);
    if (cursor < s) pauses.emplace_back(cursor, s);
    cursor = std::max(cursor, std::min(end, high));
  }
  if (cursor < high) pauses.emplace_back(cursor, high);

  std::optional<double> best;
  for (const auto& [a, b] : pauses) {
    if (!(b - a >= min_silence)) continue;
    const double cut = std::clamp(std::max((a + b) / 2.0, b - 0.05), low, high);
    // Strictly nearer only: on a tie the earlier pause keeps the cut.
    if (!best || std::abs(cut - preferred) < std::abs(*best - preferred)) best = cut;
  }
  if (!best) return {BoundaryKind::FixedClock, std::clamp(preferred, low, high)};
  return {BoundaryKind::Silence, *best};
}

std::vector<ChunkWindow> plan_windows_on_voice(double total_seconds, const VoiceInRegion& voice,
                                               BoundaryKind start_kind, const ChunkConfig& config,
                                               std::uint64_t first_index, double resume_seconds) {
  std::vector<double> cuts{std::max(resume_seconds, 0.0)};
  std::vector<BoundaryKind> kinds{start_kind};
  // A content length that does not advance (only possible with an unvalidated
  // configuration) or an endless total would never leave this loop.
  if (!(config.min_seconds > 0.0) || !std::isfinite(total_seconds))
    return plan_windows_fixed(start_kind, config, first_index, total_seconds, resume_seconds);
  while (true) {
    const double prev = cuts.back();
    if (!(total_seconds - prev > config.max_seconds)) {
      cuts.push_back(total_seconds);
      kinds.push_back(BoundaryKind::Edge);
      return windows_from_boundaries(cuts, kinds, config, first_index);
    }
    const double low = prev + config.min_seconds;
    const double high = std::min(prev + config.max_seconds, total_seconds);
    const double preferred = prev + config.target_seconds;
    std::pair<BoundaryKind, double> cut{BoundaryKind::FixedClock, preferred};
    if (auto spans = voice(low, high))
      cut = pick_boundary(std::move(*spans), preferred, low, high, config.min_silence_seconds);
    cuts.push_back(std::clamp(cut.second, low, high));
    kinds.push_back(cut.first);
  }
}

std::expected<std::vector<ChunkWindow>, std::string> plan_windows(const SampleWindows& audio,
                                                                  audio::vad::ZuzezActivity* detector,
                                                                  BoundaryKind start_kind, const ChunkConfig& config,
                                                                  std::uint64_t first_index, double resume_seconds) {
  if (auto ok = config.validate(); !ok) return std::unexpected(ok.error());
  const double total = audio.total_seconds();
  if (detector == nullptr) return plan_windows_fixed(start_kind, config, first_index, total, resume_seconds);
  const VoiceInRegion voice = [&](double low, double high) -> std::optional<std::vector<std::pair<double, double>>> {
    auto samples = audio.window(low, high);
    if (!samples) {
      base::logging::warn(kTarget, "meeting chunker: cannot read {:.1f}s search region ({})", low - config.min_seconds,
                          samples.error());
      return std::nullopt;
    }
    auto voiced = detector->voiced_spans(*samples);
    if (!voiced) {
      base::logging::warn(kTarget, "meeting chunker: VAD failed near {:.1f}s ({}) — clock boundary",
                          low - config.min_seconds, voiced.error());
      return std::nullopt;
    }
    for (auto& [a, b] : *voiced) a += low, b += low;
    return std::move(*voiced);
  };
  return plan_windows_on_voice(total, voice, start_kind, config, first_index, resume_seconds);
}

std::expected<void, std::string> ChunkConfig::validate() const {
  // Written as negated "good" conditions so that NaN fails every check.
  if (!(min_seconds <= target_seconds && target_seconds <= max_seconds))
    return std::unexpected(fmt::format("chunk target {}s is outside the search window [{}s, {}s]",
                                       target_seconds, min_seconds, max_seconds));
  if (!(overlap_seconds > 0.0 && overlap_seconds < min_seconds))
    return std::unexpected(
        fmt::format("overlap {}s must be positive and smaller than the shortest window ({}s)",
                    overlap_seconds, min_seconds));
  if (!(max_seconds + overlap_seconds <= kWidestDecodeSeconds))
    return std::unexpected(
        fmt::format("widest decode {}s exceeds the {}s the {}s TRANZODEZO_TIMEOUT leaves at RTF {}",
                    max_seconds + overlap_seconds, kWidestDecodeSeconds, kDecodeTimeoutSeconds,
                    kAssumedRtf));
  return {};
}

std::string_view boundary_kind_name(BoundaryKind kind) {
  switch (kind) {
    case BoundaryKind::Edge: return "edge";
    case BoundaryKind::Silence: return "silence";
    case BoundaryKind::FixedClock: return "fixed_clock";
  }
  return "edge";
}

std::vector<ChunkWindow> windows_from_boundaries(const std::vector<double>& cuts,
                                                 const std::vector<BoundaryKind>& kinds,
                                                 const ChunkConfig& config,
                                                 std::uint64_t first_index) {
  auto kind_at = [&](std::size_t i) { return i < kinds.size() ? kinds[i] : BoundaryKind::Edge; };
  std::vector<ChunkWindow> out;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const double a = cuts[i];
    const double b = cuts[i + 1];
    if (!(a < b)) continue;
    // A window that starts in a pause is given no lead-in: no word crosses the cut, and a
    // lead-in would hand the model the end of the window before's last words, which it
    // writes again or, cut mid-word, turns into words nobody said. A cut on the clock may
    // split a word, so its window hears the words before it again.
    const double lead_in = kind_at(i) == BoundaryKind::Silence ? 0.0 : config.overlap_seconds;
    out.push_back(ChunkWindow{
        .index = first_index + out.size(),
        .audio_start = std::max(a - lead_in, 0.0),
        .audio_end = b,
        .content_start = a,
        .content_end = b,
        .start_boundary = kind_at(i),
        .end_boundary = kind_at(i + 1),
    });
  }
  return out;
}

std::vector<ChunkWindow> plan_windows_fixed(BoundaryKind start_kind, const ChunkConfig& config,
                                            std::uint64_t first_index, double total_seconds,
                                            double resume_seconds) {
  std::vector<double> cuts{std::max(resume_seconds, 0.0)};
  std::vector<BoundaryKind> kinds{start_kind};
  // A target that does not advance (only possible with an unvalidated configuration)
  // would never leave this loop.
  if (config.target_seconds > 0.0 && std::isfinite(total_seconds)) {
    while (total_seconds - cuts.back() > config.max_seconds) {
      cuts.push_back(cuts.back() + config.target_seconds);
      kinds.push_back(BoundaryKind::FixedClock);
    }
  }
  cuts.push_back(total_seconds);
  kinds.push_back(BoundaryKind::Edge);
  return windows_from_boundaries(cuts, kinds, config, first_index);
}

}  // namespace transcription::long_audio
