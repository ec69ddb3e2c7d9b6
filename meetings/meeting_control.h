#pragma once
// The one owner of the live meeting: starts a capture and its database row, publishes
// a status snapshot once a second while it records, keeps the meeting's energy
// diagnostics, and stops it for the user, for sleep or at quit, writing its end to the
// database and handing a meeting with audio to transcription.
#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include <nlohmann/json.hpp>

#include "meetings/capture_engine.h"
#include "meetings/meeting_energy.h"
#include "storage/meeting_types.h"

namespace storage::db { class Database; }

namespace meetings::meeting_control {

inline constexpr std::string_view kNoEngine =
    "Meeting recording needs the capture engine — it is not installed in this build.";
inline constexpr std::string_view kAlreadyRecording = "a meeting is already recording";
inline constexpr std::string_view kNotRecording = "no meeting is recording";

// A slot filled once with the process's capture engine and never cleared.
class EngineSlot {
 public:
  // True when this call filled the slot.
  bool set(std::shared_ptr<CaptureEngine> engine) {
    std::lock_guard lock(mu_);
    if (engine_) return false;
    engine_ = std::move(engine);
    return true;
  }
  std::shared_ptr<CaptureEngine> get() const {
    std::lock_guard lock(mu_);
    return engine_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CaptureEngine> engine_;
};
inline EngineSlot ENGINE;

struct MeetingStatus {
  bool recording = false;
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::uint64_t elapsed_seconds = 0;
  std::string elapsed_label = "00:00:00";
  bool capture_available = false;
  std::optional<std::string> unavailable_reason;
  std::optional<std::string> system_audio;

  // Nothing records; whether a capture engine is installed in `engine`.
  static MeetingStatus idle(const EngineSlot& engine = ENGINE);
  // {"recording", "id", "title", "elapsedSeconds", "elapsedLabel", "captureAvailable",
  //  "unavailableReason", "systemAudio"} in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const MeetingStatus&) const = default;
};

using StatusSink = std::function<void(const MeetingStatus&)>;

struct StoppedMeeting {
  std::string id;
  std::string title;
  std::optional<std::string> message;
  double seconds = 0;
  storage::meetings::MeetingState state = storage::meetings::MeetingState::partial;
};

enum class SleepEvent { WillSleep, DidWake };
// "WillSleep", "DidWake".
std::string_view sleep_event_name(SleepEvent event);
// 0 idle, 2 a meeting was stopped for sleep and the machine has not woken, 3 woke after it.
using SleepPolicy = std::uint8_t;

struct SleepOutcome {
  enum class Kind { Nothing, Stopped, Woke, Failed };
  Kind kind = Kind::Nothing;
  std::string error;  // Failed
};

inline constexpr std::string_view kSleepNotice = "Stopped when the computer went to sleep.";

// "Meeting 3:07 PM" from the local time of `t`.
std::string default_title(std::chrono::system_clock::time_point t);

struct ControllerOptions {
  std::shared_ptr<meeting_energy::EnergyProbe> probe;  // none: this machine, pill hidden
  std::chrono::milliseconds tick{1000};
  const EngineSlot* engine = &ENGINE;
  // Queues a stopped meeting with audio for transcription.
  std::function<void(const std::string& id)> enqueue;
};

class MeetingController {
 public:
  MeetingController(std::shared_ptr<storage::db::Database> db, StatusSink sink, ControllerOptions options = {});
  // A live meeting is stopped (reason "controller dropped") so its ticker ends with it.
  ~MeetingController();
  MeetingController(const MeetingController&) = delete;
  MeetingController& operator=(const MeetingController&) = delete;

  // The new meeting's id.
  std::expected<std::string, std::string> start_with_kind(const std::filesystem::path& meetings_folder,
                                                          const std::optional<std::string>& title,
                                                          storage::meetings::MeetingKind kind);
  // `notice` is given by the sleep handler only.
  std::expected<StoppedMeeting, std::string> stop_inner(std::string_view reason,
                                                        const std::optional<std::string>& notice = std::nullopt);
  void stop_if_running(std::string_view reason);
  std::expected<MeetingStatus, std::string> toggle_with_kind(const std::filesystem::path& meetings_folder,
                                                             const std::optional<std::string>& title,
                                                             storage::meetings::MeetingKind kind);
  MeetingStatus status() const;
  void emit() const;
  bool is_recording() const;
  // Recording, or a stop is still writing the meeting's tracks and row: its files
  // must not be touched yet.
  bool holds_live_files() const;
  SleepOutcome on_sleep_wake(SleepPolicy& policy, SleepEvent event);

 private:
  struct Diagnostics {
    std::mutex mu;
    meeting_energy::MeetingDiagnostics record;
  };
  struct TickerStop {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    // True when `timeout` passed with the flag still clear.
    bool wait(std::chrono::milliseconds timeout);
    void signal();
  };
  struct Active {
    std::string id;
    std::string title;
    std::chrono::steady_clock::time_point started;
    std::unique_ptr<ActiveCapture> capture;
    std::shared_ptr<Diagnostics> diagnostics;
    std::shared_ptr<TickerStop> ticker_stop;
    NoticeSource system_audio;
    std::thread ticker;
  };

  std::thread spawn_ticker(std::string id, std::string title, std::chrono::steady_clock::time_point started,
                           std::shared_ptr<Diagnostics> diagnostics, std::shared_ptr<TickerStop> stop,
                           NoticeSource system_audio);
  void publish(const MeetingStatus& status) const;

  std::shared_ptr<storage::db::Database> db_;
  std::shared_ptr<StatusSink> sink_;
  std::shared_ptr<meeting_energy::EnergyProbe> probe_;
  std::chrono::milliseconds tick_;
  const EngineSlot* engine_;
  std::function<void(const std::string&)> enqueue_;
  mutable std::mutex mu_;
  std::optional<Active> active_;
  std::atomic<int> stopping_{0};  // stops between taking the meeting and writing its end
};

}  // namespace meetings::meeting_control
