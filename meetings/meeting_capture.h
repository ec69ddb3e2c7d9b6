#pragma once
// The meeting's audio sink while it records.
//
// Blocks arrive from the microphone consumer (track 0) and the system-audio pump
// (track 1). Each track turns them into 16 kHz mono (down-mix, 80 Hz high-pass,
// resampling), queues the result to the journal and keeps the bookkeeping that lets
// finalization restore the timeline: how many samples the device offered (lost frames
// included), how many reached the journal, and the host time of the latest anchor,
// written as index records about once a second.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/capture_stamp.h"
#include "audio/meeting_slot.h"
#include "audio/resample.h"
#include "meetings/journal_types.h"
#include "meetings/meeting_journal.h"

namespace meetings {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
inline std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

// A change of a track's input format in the middle of a meeting.
struct InputRetune {
  double at_seconds = 0;        // capture time of the retune
  double captured_seconds = 0;  // the track's produced samples / 16,000 then
  std::uint32_t track = 0;
  std::uint32_t from_rate = 0;
  std::uint16_t from_channels = 0;
  std::uint32_t to_rate = 0;
  std::uint16_t to_channels = 0;
};
// {"atSeconds", "capturedSeconds", "track", "fromRate", "fromChannels", "toRate", "toChannels"} in that order.
nlohmann::ordered_json to_json(const InputRetune& r);
// {"track", "nominalRate", "measuredRate", "ppm", "intervals", "intervalsSkipped", "spanSeconds",
//  "ppmUncertainty", "segments", "driftAtCapMs", "flagged"} in that order.
nlohmann::ordered_json to_json(const TrackRate& r);

// The microphone stream a meeting borrows for its whole length.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual std::expected<void, std::string> hold() = 0;
  virtual void release() = 0;
};

// The warm microphone stream of the capture worker.
class MicStream final : public CaptureStream {
 public:
  std::expected<void, std::string> hold() override;
  void release() override;
};

// Bookkeeping of one track, as tests and diagnostics read it.
struct TrackCounters {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t input_frames = 0;
  std::uint64_t lost_frames = 0;
  std::uint64_t position_base = 0;
  std::uint64_t expected_position = 0;
  std::uint64_t spilled = 0;
  std::uint64_t produced = 0;
  std::uint64_t blocks = 0;
  std::uint64_t records = 0;
};

class MeetingCapture final : public audio::meeting::MeetingCapture {
 public:
  // Every track starts with the given format; a track count below 1 counts as 1. The
  // journal may be null (the meeting then records without one).
  static std::shared_ptr<MeetingCapture> with_tracks(std::uint32_t input_rate, std::uint16_t input_channels,
                                                     std::size_t tracks, std::unique_ptr<MeetingJournal> journal,
                                                     SteadyClock clock = steady_now);
  ~MeetingCapture() override;

  // One block of interleaved float samples with the stamps drained alongside it.
  void accept_track(std::size_t track, std::span<const float> interleaved,
                    std::span<const audio::record::CaptureStamp> stamps) override;
  void retune_track(std::size_t track, std::uint32_t sample_rate, std::uint16_t channels) override;
  std::uint64_t mic_output_samples() const override { return mic_samples_.load(); }
  std::vector<std::filesystem::path> track_spill_paths() const override;

  std::vector<InputRetune> input_retunes() const;
  // Writes the meeting id into "{jid}.meeting.row"; succeeds without a journal.
  std::expected<void, std::string> bind_row(std::string_view meeting_id);
  // Flushes every track and hands the journal back; the capture keeps none afterwards.
  std::unique_ptr<MeetingJournal> close();

  std::uint64_t mic_blocks() const { return mic_blocks_.load(); }
  // Whole milliseconds since the start at the last microphone delivery (0 before one).
  std::uint64_t last_mic_delivery_ms() const { return last_mic_ms_.load(); }
  std::chrono::nanoseconds elapsed() const { return clock_() - started_; }
  TrackCounters counters(std::size_t track) const;
  std::size_t tracks() const;

 private:
  struct TrackState;
  MeetingCapture() = default;
  void queue_block(std::size_t track, TrackState& t, std::span<const float> samples);
  void drain(std::size_t track, TrackState& t);

  mutable std::mutex retune_mu_;
  std::vector<InputRetune> retunes_;
  mutable std::mutex mu_;
  std::vector<TrackState> tracks_;
  std::unique_ptr<MeetingJournal> journal_;
  std::atomic<std::uint64_t> mic_samples_{0};
  std::atomic<std::uint64_t> mic_blocks_{0};
  std::atomic<std::uint64_t> last_mic_ms_{0};
  SteadyClock clock_ = steady_now;
  std::chrono::steady_clock::time_point started_{};
};

// Removes `capture` from the active-capture slot when the slot holds this very capture.
bool deregister_capture(const std::shared_ptr<MeetingCapture>& capture);

// Hands a system-audio block to track 1 of the active capture, if any.
void fan_out_tap_block(std::span<const float> interleaved, std::span<const audio::record::CaptureStamp> stamps);

// The true sample rate of a track's device from its index records; none below 10 s of
// accepted intervals.
std::optional<TrackRate> measure_true_rate(std::uint32_t track, std::span<const IndexRecord> records);

}  // namespace meetings
