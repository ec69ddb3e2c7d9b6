#pragma once
// One meeting recording from start to stop.
//
// Starting claims the process-wide active-capture slot (one meeting at a time), checks
// that the machine can carry the recording to its cap (disk, battery, heat), borrows
// the warm microphone stream, creates the capture and its journal, keeps the machine
// from idle sleep and starts a watchdog ("tv-meeting-watchdog") that ends a recording
// which can no longer go well. Finishing stops the watchdog, releases the microphone,
// closes the capture and finalizes the journal into WAV tracks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "meetings/journal_types.h"
#include "meetings/meeting_capture.h"
#include "meetings/tap_liveness.h"
#include "platform/power_assertion.h"
#include "platform/system_facts.h"
#include "storage/meeting_types.h"

namespace meetings {

using BatteryReading = platform::BatteryReading;

enum class ThermalLevel { Unknown, Nominal, Fair, Serious, Critical };
// "Unknown", "Nominal", "Fair", "Serious", "Critical".
std::string_view thermal_name(ThermalLevel level);

// What the session reads about the machine; answered from the watchdog's thread too.
class CaptureEnv {
 public:
  virtual ~CaptureEnv() = default;
  // Bytes available where the meeting is written; the u64 maximum when unknown.
  virtual std::uint64_t free_bytes() = 0;
  virtual BatteryReading battery() = 0;
  virtual ThermalLevel thermal() = 0;
  virtual bool device_failed() { return false; }
  virtual std::optional<TapLiveness> tap_liveness() { return std::nullopt; }
};

// A fixed environment for runs that must not depend on the machine: 1 TiB free, the
// battery it was built with, thermal Nominal.
class HermeticEnv : public CaptureEnv {
 public:
  explicit HermeticEnv(BatteryReading battery = {true, true, 100}) : battery_(battery) {}
  std::uint64_t free_bytes() override { return std::uint64_t{1} << 40; }
  BatteryReading battery() override { return battery_; }
  ThermalLevel thermal() override { return ThermalLevel::Nominal; }

 private:
  BatteryReading battery_;
};

// The recording checks' level for the kernel's thermal reading.
ThermalLevel thermal_level(platform::ThermalPressure pressure);

// This machine: free space of the meetings folder's file system, the battery from the
// kernel's power-supply folder, the thermal state from its thermal zones.
class SystemEnv : public CaptureEnv {
 public:
  static std::shared_ptr<SystemEnv> this_mac(const std::filesystem::path& meetings_folder);
  SystemEnv(std::filesystem::path folder, std::filesystem::path power_supply_root,
            std::filesystem::path thermal_root = "/sys/class/thermal")
      : folder_(std::move(folder)), power_root_(std::move(power_supply_root)), thermal_root_(std::move(thermal_root)) {}
  std::uint64_t free_bytes() override;
  BatteryReading battery() override;
  ThermalLevel thermal() override;

 private:
  std::filesystem::path folder_;
  std::filesystem::path power_root_;
  std::filesystem::path thermal_root_;
};

struct PreflightPlan {
  std::vector<std::string> warnings;
  std::chrono::nanoseconds cap{0};
  std::uint64_t needed_bytes = 0;
};

struct PreflightError {
  enum class Kind { NotEnoughDisk, LowBattery, Thermal, MicUnavailable, AlreadyRecording };
  Kind kind = Kind::AlreadyRecording;
  std::uint64_t free = 0, needed = 0;
  std::chrono::nanoseconds cap{0};
  std::uint8_t percent = 0;
  ThermalLevel level = ThermalLevel::Unknown;
  std::string text;  // MicUnavailable's reason
  static PreflightError of(Kind k) {
    PreflightError e;
    e.kind = k;
    return e;
  }
  // The sentence the user sees.
  std::string message() const;
};

struct StopReason {
  enum class Kind { LowDisk, Cap, DeviceFailed, DeviceSilent, ThermalCritical };
  Kind kind = Kind::Cap;
  std::uint64_t free_bytes = 0;      // LowDisk
  std::uint64_t silent_seconds = 0;  // DeviceSilent
  static StopReason of(Kind k) {
    StopReason r;
    r.kind = k;
    return r;
  }
  std::string message() const;
};

// "512 MB", "1.00 GB", "3.72 GB".
std::string format_size(std::uint64_t bytes);
// "3h 00m", "1h 05m" from whole seconds.
std::string format_duration(std::chrono::nanoseconds d);

// Can the machine carry a recording of `cap` (3 h when none)?
std::expected<PreflightPlan, PreflightError> preflight(std::optional<std::chrono::nanoseconds> cap,
                                                       std::uint64_t free_bytes, BatteryReading battery,
                                                       ThermalLevel thermal);

// Sleeps `d` in slices of at most 50 ms; false as soon as `stop` is seen set.
bool sleep_unless_stopped(std::chrono::nanoseconds d, const std::atomic<bool>& stop);

// One watchdog tick of the system-audio ghost check: meeting time, the tap's snapshot
// and the session's rebuild record to update.
using GhostStep = std::function<void(std::chrono::nanoseconds now, const TapLiveness&, TapRebuildLog&)>;
using IdleSleepHook = std::function<std::optional<platform::power::PowerAssertion>(std::string_view reason)>;

struct SessionConfig {
  // The defaults for a meeting written to `folder` whose tracks start in this format.
  static SessionConfig make(std::filesystem::path folder, std::uint32_t input_rate, std::uint16_t input_channels);

  std::filesystem::path folder;
  std::chrono::nanoseconds watchdog_interval = std::chrono::seconds(60);
  std::optional<std::chrono::nanoseconds> cap;
  std::shared_ptr<CaptureEnv> environment;
  std::shared_ptr<CaptureStream> stream;
  std::size_t tracks = 1;
  std::uint32_t input_rate = 0;
  std::uint16_t input_channels = 1;
  storage::meetings::MeetingKind kind = storage::meetings::MeetingKind::unknown;
  // The clock elapsed time and the microphone's silence are measured with.
  SteadyClock clock = steady_now;
  IdleSleepHook idle_sleep = platform::power::PowerAssertion::prevent_idle_sleep;
  GhostStep ghost_step;  // none: the watchdog runs no ghost check
};

class MeetingSession {
 public:
  static std::expected<std::unique_ptr<MeetingSession>, PreflightError> start(SessionConfig config);
  // A session dropped without finishing is finished (its result discarded).
  ~MeetingSession();
  MeetingSession(const MeetingSession&) = delete;
  MeetingSession& operator=(const MeetingSession&) = delete;

  // Stops the watchdog, releases the microphone and finalizes the journal; none when
  // there was no journal, no track produced audio or finalization failed. Only the
  // first call finishes.
  std::optional<FinalizedMeeting> finish();

  TapRebuildLog tap_rebuild_log() const;
  // Set by the watchdog when it ended the recording (with the reason), and by finish.
  bool stop_requested() const { return stop_->load(); }
  std::optional<StopReason> stop_reason() const;
  const PreflightPlan& plan() const { return plan_; }
  const std::shared_ptr<MeetingCapture>& capture() const { return capture_; }
  storage::meetings::MeetingKind kind() const { return kind_; }

 private:
  MeetingSession() = default;

  PreflightPlan plan_;
  std::optional<platform::power::PowerAssertion> assertion_;
  std::shared_ptr<MeetingCapture> capture_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> reason_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<StopReason>> reason_ = std::make_shared<std::optional<StopReason>>();
  std::shared_ptr<std::mutex> log_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<TapRebuildLog> log_ = std::make_shared<TapRebuildLog>();
  std::thread watchdog_;
  std::shared_ptr<CaptureStream> stream_;
  storage::meetings::MeetingKind kind_ = storage::meetings::MeetingKind::unknown;
  bool finished_ = false;
};

}  // namespace meetings

namespace meetings::meeting {
// Free bytes available to the user on the volume holding `path`; none when unknown.
inline std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
  return platform::free_disk_bytes(path);
}
}  // namespace meetings::meeting
