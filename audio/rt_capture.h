#pragma once
// The capture ring of one microphone stream and its real-time callbacks.
//
// The audio library's callback thread only copies each block into preallocated rings
// and counts what did not fit; a consumer thread drains them and fans each block out to
// a running meeting and to the armed dictation take.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "audio/capture_stamp.h"
#include "audio/rtring.h"

namespace audio::record {

struct RtCapture {
  // 8 s of 48 kHz mono or 4 s of 48 kHz stereo.
  static constexpr std::uint64_t kSampleCapacity = 384'000;
  static constexpr std::uint64_t kStampCapacity = 512;

  // A channel count of 0 is stored as 1.
  RtCapture(std::uint32_t sample_rate, std::uint16_t channels);

  // Interleaved exactly as the device delivers them.
  rtring::RtRing<float> samples{kSampleCapacity};
  rtring::RtRing<CaptureStamp> stamps{kStampCapacity};
  // Written only by the callback; atomic so other threads can read them.
  std::atomic<std::uint64_t> frames_offered{0};
  std::atomic<std::uint64_t> frames_accepted{0};
  // Samples the consumer has finished with (taken from the ring and handed on). The
  // ring's read position moves when a block is taken, before it reaches the take, so
  // only this says that everything written so far is in the take.
  std::atomic<std::uint64_t> samples_handled{0};
  const std::uint32_t sample_rate;
  const std::uint16_t channels;
};

// The per-block entries of the real-time thread, one per device sample format. They
// never lock, allocate, log or wait.
void rt_capture_callback_f32(RtCapture& capture, const float* samples, std::size_t count,
                             std::uint64_t capture_ns) noexcept;
void rt_capture_callback_i16(RtCapture& capture, const std::int16_t* samples, std::size_t count,
                             std::uint64_t capture_ns) noexcept;
void rt_capture_callback_u16(RtCapture& capture, const std::uint16_t* samples, std::size_t count,
                             std::uint64_t capture_ns) noexcept;

// Where the shared stream feeds a dictation take.
class DictationSink {
 public:
  virtual ~DictationSink() = default;
  // Interleaved float samples at the stream's native rate and channel count.
  virtual void push_native(std::span<const float> interleaved) = 0;
};

// Hands one drained block to the registered meeting capture (all of it, as track 0)
// and, when a sink is given, the part [range.first, range.second) of it (or all of it
// without a range) to the take.
void fan_out_block(std::span<const float> block, std::span<const CaptureStamp> stamps, DictationSink* sink,
                   std::optional<std::pair<std::size_t, std::size_t>> range);

// The registered meeting capture's microphone time in seconds, if one is registered.
std::optional<double> active_capture_seconds();

// Tells the registered meeting capture, if any, that the microphone now delivers this
// format.
void retune_active_capture(std::uint32_t sample_rate, std::uint16_t channels);

// What an input-format change line talks about.
struct ChangeScope {
  enum class Kind { Dictation, Meeting };
  Kind kind = Kind::Dictation;
  // Meeting only: the meeting's microphone track time.
  double meeting_seconds = 0;
  // 16 kHz samples the dictation take holds in memory (0 when no take has samples).
  std::uint64_t samples = 0;
};

// The log line of a mid-capture format change.
std::string input_format_change_line(std::uint32_t old_rate, std::uint16_t old_channels, std::uint32_t new_rate,
                                     std::uint16_t new_channels, const ChangeScope& scope);

}  // namespace audio::record
