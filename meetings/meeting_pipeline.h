#pragma once
// The one background worker that transcribes recorded meetings after they stop: a queue
// of meeting ids taken one at a time by the thread "tv-meeting-pipeline", the progress
// event the pages receive, and the crash-loop guard that stops a meeting which keeps
// taking the process down from being retried at every launch.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/voice_activity.h"
#include "base/once_cell.h"
#include "meetings/meeting_asr.h"
#include "storage/meeting_types.h"
#include "transcription/engine_demand.h"

namespace storage::db { class Database; }

namespace meetings::meeting_pipeline {

// Set by the application's exit sequence as it drains the speech engine; never cleared.
// Ends the worker's start delay and stops a running job at its next window.
inline std::atomic<bool> QUIT{false};

// The payload of "meeting:progress".
struct MeetingProgressEvent {
  std::string id;
  std::string state;  // a meeting state text, or a notes phase
  int percent = 0;    // 0..100
  double processed_through_seconds = 0.0;
  double duration_seconds = 0.0;
  std::optional<std::string> error;
  bool operator==(const MeetingProgressEvent&) const = default;
};
// Keys in order: id, state, percent, processedThroughSeconds, durationSeconds, error.
nlohmann::ordered_json to_json(const MeetingProgressEvent& event);

// Why no model can transcribe a meeting now.
struct MeetingModelError {
  enum class Kind {
    NotOnDisk,    // `text` is the model id that would be used; the meeting waits for it
    Unavailable,  // `text` is the sentence telling the user why meetings cannot be transcribed
  };
  Kind kind = Kind::Unavailable;
  std::string text;
  bool operator==(const MeetingModelError&) const = default;
};

struct LoadedEngine {
  std::string model_id;
  std::shared_ptr<meeting_asr::ChunkAsr> asr;
};

// What the pipeline needs from its host. The hooks run on the worker thread, except
// `on_progress` for the queued event, which runs on the queueing thread.
struct PipelineDeps {
  std::filesystem::path meetings_dir;
  meeting_asr::MeetingAsrConfig asr_config;
  std::chrono::milliseconds start_delay{0};
  std::shared_ptr<storage::db::Database> db;
  std::function<std::expected<LoadedEngine, MeetingModelError>()> load_engine;
  std::function<std::expected<std::shared_ptr<audio::vad::ZuzezActivity>, std::string>()> vad;
  std::shared_ptr<const transcription::long_audio::EngineDemand> demand;
  std::function<bool()> should_stop;                           // empty: never
  std::function<void(const MeetingProgressEvent&)> on_progress;  // empty: dropped
  std::function<void(const std::string& id)> on_finished;      // complete or partial; may be empty
};

// The meeting decoding settings both hosts use: 30 s windows within 25..35 s, 2 s of
// overlap, 20 ms polls and at most 120 s of waiting for dictation in one stretch.
meeting_asr::MeetingAsrConfig default_asr_config();

// The handle: cheap to copy, safe to share between threads. The worker lives as long
// as any copy does.
class MeetingPipeline {
 public:
  struct Channel;
  struct Shared;

  // Queues the id unless it is already queued or being transcribed, then sends the
  // queued event. When the worker is gone the id stays counted, so `busy` stays true.
  void enqueue(std::string_view meeting_id) const;
  // Some meeting is queued or being transcribed.
  bool busy() const;
  // This meeting is queued or being transcribed.
  bool is_queued_or_running(std::string_view meeting_id) const;
  // Waits until nothing is queued or running, or the time-out passes; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  // Quit: stops taking new jobs and waits up to `budget` for the running one (which
  // stops at its next window once QUIT is set). True when the worker has ended.
  bool shutdown(std::chrono::milliseconds budget) const;

  MeetingPipeline(std::shared_ptr<Channel> channel, std::shared_ptr<Shared> shared,
                  std::function<void(const MeetingProgressEvent&)> on_progress);

 private:
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Shared> shared_;
  std::function<void(const MeetingProgressEvent&)> on_progress_;
};

// Starts "tv-meeting-pipeline". A thread that cannot start is reported and the handle
// still returned; queueing then finds the worker gone.
MeetingPipeline spawn(PipelineDeps deps);
// The handle a failed thread start leaves behind (no worker ever takes its ids).
MeetingPipeline spawn_without_worker(PipelineDeps deps);

// The application's pipeline, installed once at start-up.
inline base::OnceCell<MeetingPipeline> INSTALLED;

// Queues on the installed pipeline. False (with a warning) when none is installed;
// true says only that a pipeline exists, not that the id was new.
bool enqueue(std::string_view meeting_id);
// Whether the installed pipeline is transcribing or holds queued meetings (false
// without one).
bool installed_busy();
// Whether the installed pipeline holds this meeting queued or running.
bool installed_is_queued_or_running(std::string_view meeting_id);

// Sends the event that ends a job: both numbers from the meeting row (0 without one),
// percent 100 for complete and partial, else the share processed.
void emit_final(const PipelineDeps& deps, std::string_view meeting_id, storage::meetings::MeetingState state,
                const std::optional<std::string>& message);

// The two tracks a meeting records. Their number is what the segment rows, the progress
// ledgers' keys and the track files carry.
enum class Track : int { Microphone = 0, SystemAudio = 1 };
inline constexpr std::array<Track, 2> kTracks{Track::Microphone, Track::SystemAudio};
constexpr int track_number(Track track) { return static_cast<int>(track); }

// "{id}.t{n}": the key of a track's progress ledger.
std::string ledger_key(std::string_view meeting_id, int track);

// Records the stage's milliseconds since `since` (duration "stage_{name}" of scope
// "meeting"), sets the health key "meeting.stage", and resets `since` to now.
void stage_done(std::string_view stage, std::chrono::steady_clock::time_point& since);

// The crash-loop guard around the job, as the worker runs it; exposed for tests.
std::expected<storage::meetings::MeetingState, std::string> run_guarded_job(const PipelineDeps& deps,
                                                                            std::string_view meeting_id);

inline constexpr std::string_view kCrashLoopMessage =
    "Murmel quit unexpectedly twice while transcribing this meeting, so it stopped trying automatically. "
    "Your audio is kept \u2014 press Retry to try again.";
inline constexpr std::string_view kInternalErrorMessage =
    "Murmel hit an internal error transcribing this meeting. Press Retry.";

}  // namespace meetings::meeting_pipeline
