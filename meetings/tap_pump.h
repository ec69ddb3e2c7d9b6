#pragma once
// The system-audio tap while a meeting records: the thread that owns the open tap
// ("tv-meeting-system-tap"), the pump that drains its ring every 20 ms into track 1
// ("tv-meeting-tap-pump") and keeps what the ghost watchdog needs, and what the tap
// suggests about the permission to record system audio.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture_stamp.h"
#include "audio/rt_capture.h"
#include "meetings/meeting_session.h"
#include "meetings/process_activity.h"
#include "meetings/syscapture.h"
#include "meetings/tap_liveness.h"

namespace meetings {

enum class SystemAudioPermission { Unknown, Granted, LooksDenied };
// "Unknown", "Granted", "LooksDenied".
std::string_view permission_name(SystemAudioPermission p);

// Who else plays sound, sampled once a second; none when it cannot be had.
class OutputActivitySource {
 public:
  virtual ~OutputActivitySource() = default;
  virtual std::optional<std::vector<syscapture::OutputActivity>> sample() = 0;
};

// The sound server's playback streams, asked only while `gate` is open (the server
// has a readable monitor source); none otherwise.
class ServerOutputActivity final : public OutputActivitySource {
 public:
  using Gate = std::function<bool()>;
  // The default gate asks the desktop's sound server.
  explicit ServerOutputActivity(Gate gate = {});
  std::optional<std::vector<syscapture::OutputActivity>> sample() override;

 private:
  Gate gate_;
};

struct TapPumpState {
  std::vector<float> samples;                    // scratch of the last pump
  std::vector<audio::record::CaptureStamp> anchors;  // scratch of the last pump
  std::chrono::nanoseconds silent_for{0};
  std::chrono::nanoseconds no_data_for{0};
  bool ever_heard = false;
  std::chrono::nanoseconds last_nonzero_at{0};
  std::chrono::nanoseconds last_pump_at{0};
  std::chrono::nanoseconds other_output_for{0};
  std::uint32_t activity_samples = 0;
  bool heard = false;
  std::uint64_t last_host_ns = 0;
};

// Where a pumped block goes: track 1 of the active meeting capture unless replaced.
using TapBlockSink = std::function<void(std::span<const float>, std::span<const audio::record::CaptureStamp>)>;

class MeetingTap {
 public:
  using Stopper = std::function<void()>;
  // An empty pump state; blocks go to `sink` (track 1 of the active capture when empty).
  static std::shared_ptr<MeetingTap> create(std::shared_ptr<audio::record::RtCapture> ring, std::uint32_t sample_rate,
                                            std::uint16_t channels, Stopper stopper, TapBlockSink sink = {});
  // Runs the stopper if nobody has yet.
  ~MeetingTap();
  MeetingTap(const MeetingTap&) = delete;
  MeetingTap& operator=(const MeetingTap&) = delete;

  // Drains the ring at pump time `now`; answers the frames drained.
  std::uint64_t pump(std::chrono::nanoseconds now);
  // One activity sample (none: skipped) covering `dt` of pump time.
  void observe_process_activity(const std::optional<std::vector<syscapture::OutputActivity>>& activity,
                                std::int32_t own_pid, std::chrono::nanoseconds dt);
  SystemAudioPermission permission() const;
  // (other output time, activity samples taken)
  std::pair<std::chrono::nanoseconds, std::uint32_t> output_activity() const;
  TapLiveness liveness() const;
  // Takes the stopper and runs it; later calls do nothing.
  void run_stopper();

  const std::shared_ptr<audio::record::RtCapture>& ring() const { return ring_; }
  syscapture::TapFormat format() const { return format_; }

 private:
  MeetingTap() = default;
  std::shared_ptr<audio::record::RtCapture> ring_;
  syscapture::TapFormat format_;
  TapBlockSink sink_;
  mutable std::mutex mu_;
  TapPumpState state_;
  std::mutex stopper_mu_;
  Stopper stopper_;
};

// The clock the pump measures its time with: time since its start.
using PumpClock = std::function<std::chrono::nanoseconds()>;

class TapPumpThread {
 public:
  // With the sound server's activity and this process's id.
  static TapPumpThread spawn(std::shared_ptr<MeetingTap> tap);
  static TapPumpThread spawn_with_source(std::shared_ptr<MeetingTap> tap,
                                         std::shared_ptr<OutputActivitySource> source, std::int32_t own_pid,
                                         PumpClock clock = {});
  TapPumpThread(TapPumpThread&&) noexcept = default;
  // Stops the thread this handle held before taking the other's.
  TapPumpThread& operator=(TapPumpThread&& other) noexcept;
  // Stops and joins the thread if finish was not called (the tap is left running).
  ~TapPumpThread();

  // Stops the pump, releases the tap's owner (which tears the tap down) and pumps once
  // more so the last samples reach the track; answers that pump's frames.
  std::uint64_t finish();
  bool running() const { return thread_.joinable(); }

 private:
  TapPumpThread() = default;
  void stop_thread();
  std::thread thread_;
  std::shared_ptr<MeetingTap> tap_;
  std::shared_ptr<std::atomic<bool>> stop_;
  PumpClock clock_;
};

// A meeting's environment with the tap's liveness added.
class TappedEnv final : public CaptureEnv {
 public:
  TappedEnv(std::shared_ptr<CaptureEnv> inner, std::shared_ptr<MeetingTap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}
  std::uint64_t free_bytes() override { return inner_->free_bytes(); }
  BatteryReading battery() override { return inner_->battery(); }
  ThermalLevel thermal() override { return inner_->thermal(); }
  bool device_failed() override { return inner_->device_failed(); }
  std::optional<TapLiveness> tap_liveness() override { return tap_->liveness(); }

 private:
  std::shared_ptr<CaptureEnv> inner_;
  std::shared_ptr<MeetingTap> tap_;
};

// What the system-tap thread hands over once its tap is open.
struct OpenedTap {
  std::shared_ptr<audio::record::RtCapture> ring;
  syscapture::TapFormat format;
};

// The thread "tv-meeting-system-tap": opens the tap, hands over its ring and format,
// and keeps the tap alive until released, then tears it down. Releasing before the
// open answered tears the tap down as soon as it is open.
class SystemTapThread {
 public:
  using Opener = std::function<std::expected<syscapture::SystemTap, syscapture::TapError>()>;
  // Null when the thread could not be started.
  static std::shared_ptr<SystemTapThread> spawn(Opener opener = syscapture::imp::start_system_tap);
  ~SystemTapThread();
  SystemTapThread(const SystemTapThread&) = delete;
  SystemTapThread& operator=(const SystemTapThread&) = delete;

  // The open's answer, waiting at most `timeout`; none when it has not answered yet.
  // A thread that ended without answering reports the panicked error.
  std::optional<std::expected<OpenedTap, syscapture::TapError>> wait_result(std::chrono::nanoseconds timeout);
  // Releases the tap (torn down on its thread) and joins; later calls do nothing.
  void release();
  // The teardown step codes the thread did (after release).
  std::vector<std::uint8_t> teardown_steps() const;

 private:
  SystemTapThread() = default;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::expected<OpenedTap, syscapture::TapError>> result_;
  bool stop_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> steps_;
  std::thread thread_;
};

}  // namespace meetings
