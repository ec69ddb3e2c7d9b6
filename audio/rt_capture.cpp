#include "audio/rt_capture.h"

#include <fmt/format.h>

#include "audio/meeting_slot.h"
#include "base/logging.h"

namespace audio::record {

namespace {

constexpr std::string_view kTarget = "murmel::audio::rt_capture";

template <typename Src, typename Conv>
void callback(RtCapture& cap, const Src* src, std::size_t count, std::uint64_t capture_ns, Conv conv) noexcept {
  // Whole frames only: a frame split by a full ring would shift the channel order of
  // everything after it.
  std::uint64_t accepted = cap.samples.push_converted(src, count, conv, cap.channels);
  std::uint64_t accepted_total =
      cap.frames_accepted.load(std::memory_order_relaxed) + accepted / cap.channels;
  cap.frames_accepted.store(accepted_total, std::memory_order_release);

  std::uint64_t frames = count / cap.channels;
  std::uint64_t offered = cap.frames_offered.load(std::memory_order_relaxed);
  std::uint64_t offered_after = offered + frames;
  CaptureStamp stamp;
  stamp.capture_ns = capture_ns;
  stamp.first_frame = offered;
  stamp.dropped_frames = offered_after > accepted_total ? offered_after - accepted_total : 0;
  stamp.frames = static_cast<std::uint32_t>(frames);
  stamp.sample_rate = cap.sample_rate;
  cap.frames_offered.store(offered_after, std::memory_order_release);
  // A lost stamp costs the meeting one timing record, never samples.
  cap.stamps.push(stamp);
}

}  // namespace

RtCapture::RtCapture(std::uint32_t rate, std::uint16_t ch)
    : sample_rate(rate), channels(ch == 0 ? std::uint16_t{1} : ch) {}

void rt_capture_callback_f32(RtCapture& capture, const float* samples, std::size_t count,
                             std::uint64_t capture_ns) noexcept {
  callback(capture, samples, count, capture_ns, [](float x) { return x; });
}

void rt_capture_callback_i16(RtCapture& capture, const std::int16_t* samples, std::size_t count,
                             std::uint64_t capture_ns) noexcept {
  callback(capture, samples, count, capture_ns, [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; });
}

void rt_capture_callback_u16(RtCapture& capture, const std::uint16_t* samples, std::size_t count,
                             std::uint64_t capture_ns) noexcept {
  callback(capture, samples, count, capture_ns,
           [](std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) / 32768.0f; });
}

void fan_out_block(std::span<const float> block, std::span<const CaptureStamp> stamps, DictationSink* sink,
                   std::optional<std::pair<std::size_t, std::size_t>> range) {
  if (auto meeting = meeting::active_slot::ACTIVE.get()) meeting->accept_track(0, block, stamps);
  if (!sink) return;
  if (range) {
    std::size_t end = std::min(range->second, block.size());
    std::size_t start = std::min(range->first, end);
    sink->push_native(block.subspan(start, end - start));
  } else {
    sink->push_native(block);
  }
}

std::optional<double> active_capture_seconds() {
  auto meeting = meeting::active_slot::ACTIVE.get();
  if (!meeting) return std::nullopt;
  return static_cast<double>(meeting->mic_output_samples()) / 16000.0;
}

void retune_active_capture(std::uint32_t sample_rate, std::uint16_t channels) {
  auto meeting = meeting::active_slot::ACTIVE.get();
  if (!meeting) return;
  base::logging::info(kTarget, "meeting capture retuned to {}Hz/{}ch after an input format change at {:.1f} s captured",
                      sample_rate, channels, static_cast<double>(meeting->mic_output_samples()) / 16000.0);
  meeting->retune_track(0, sample_rate, channels);
}

std::string input_format_change_line(std::uint32_t old_rate, std::uint16_t old_channels, std::uint32_t new_rate,
                                     std::uint16_t new_channels, const ChangeScope& scope) {
  std::string what;
  if (scope.kind == ChangeScope::Kind::Meeting && scope.samples > 0)
    what = fmt::format(
        "meeting capture: {:.1f} s captured so far; dictation take: {} samples, raw fallback now spans two rates",
        scope.meeting_seconds, scope.samples);
  else if (scope.kind == ChangeScope::Kind::Meeting)
    what = fmt::format("meeting capture: {:.1f} s captured so far", scope.meeting_seconds);
  else
    what = fmt::format("dictation take: {} samples captured so far; raw fallback now spans two rates", scope.samples);
  return fmt::format("MV92 input format changed mid-capture: {}Hz/{}ch → {}Hz/{}ch ({})", old_rate, old_channels,
                     new_rate, new_channels, what);
}

}  // namespace audio::record
