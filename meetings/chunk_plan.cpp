#include "meetings/chunk_plan.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace meeting_asr {

namespace {
// One decode must finish within the service's per-pass time-out; at a real-time factor of
// 0.5 that leaves this much audio.
constexpr double kDecodeTimeoutSeconds = 120.0;
constexpr double kAssumedRtf = 0.5;
constexpr double kWidestDecodeSeconds = kDecodeTimeoutSeconds * kAssumedRtf;
}  // namespace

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
    out.push_back(ChunkWindow{
        .index = first_index + out.size(),
        .audio_start = std::max(a - config.overlap_seconds, 0.0),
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

}  // namespace meeting_asr
