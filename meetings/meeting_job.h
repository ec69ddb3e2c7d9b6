#pragma once
// The work done for one queued meeting: find its tracks, choose the model or park the
// meeting until one is downloaded, decode each track in resumable windows, remove the
// far side's echo from the microphone's words, and settle the final state and message.
// Beside it, what other parts call to prepare a meeting for a new run.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meetings/meeting_pipeline.h"
#include "storage/meeting_files.h"
#include "storage/meeting_types.h"

namespace storage::db { class Database; }

namespace meetings::meeting_pipeline {

inline constexpr std::string_view kWaitingForModelMessage =
    "No speech model is downloaded yet. Download one in Settings and Murmel transcribes this meeting "
    "automatically. Your audio is kept.";
inline constexpr std::string_view kAudioGoneRetryMessage =
    "This meeting's audio is gone, so it can't be transcribed again. Its transcript is kept.";
inline constexpr std::string_view kNoLongerHereMessage = "that meeting is no longer here";

// The per-track line a decoding run is logged with: new audio covered, wall time,
// real-time factor and the run's counts.
std::string track_rtf_line(std::string_view meeting_id, int track, double resume_seconds, double wall_seconds,
                           std::uint64_t decode_ms, const transcription::long_audio::MeetingTranscript& result);

// Runs the job for one meeting; the final state, or an error text for the worker to
// mark the meeting failed with.
std::expected<storage::meetings::MeetingState, std::string> run_meeting_job(const PipelineDeps& deps,
                                                                            std::string_view meeting_id);

struct ResolvedModel {
  std::string id;
  std::filesystem::path path;
  bool operator==(const ResolvedModel&) const = default;
};
// A model id -> its id and on-disk path when its files are downloaded.
using ModelReady = std::function<std::optional<ResolvedModel>(const std::string& model_id)>;

// The primary model when it can transcribe meetings and is on disk; else the fallback
// when it differs, can and is; else the primary is named as not on disk.
std::expected<ResolvedModel, MeetingModelError> resolve_meeting_model(std::string_view primary,
                                                                      std::string_view fallback,
                                                                      const std::optional<std::string>& language,
                                                                      const ModelReady& ready);

// After a download: every meeting parked for a model goes back to transcribing and is
// queued. How many.
std::size_t requeue_waiting_for_model(storage::db::Database& db,
                                      const std::function<void(const std::string& id)>& enqueue);

// Retry: refuses when the meeting or its audio is gone; otherwise removes the progress
// ledgers, the attempt marker and every segment, and sets the meeting transcribing.
std::expected<void, std::string> reset_for_retry(storage::db::Database& db, const std::filesystem::path& meetings_dir,
                                                 std::string_view meeting_id);

// The track-0 ledger, or else the track-1 ledger, records a window that failed.
bool ledger_records_failed_window(const std::filesystem::path& meetings_dir, std::string_view meeting_id);

// The two progress ledgers of a meeting, whether or not they exist.
std::vector<std::filesystem::path> decode_ledger_paths(const std::filesystem::path& meetings_dir,
                                                       std::string_view meeting_id);

// What parking a meeting for a model overwrites: whether it was partial, and its note.
struct CaptureCarry {
  bool partial = false;
  std::optional<std::string> note;
  bool operator==(const CaptureCarry&) const = default;
};
std::filesystem::path capture_carry_path(const std::filesystem::path& meetings_dir, std::string_view meeting_id);
// None when missing or unreadable; a file that is not a carry reads as {partial, no note}.
std::optional<CaptureCarry> read_capture_carry(const std::filesystem::path& meetings_dir,
                                               std::string_view meeting_id);
std::expected<void, std::string> write_capture_carry(const std::filesystem::path& meetings_dir,
                                                     std::string_view meeting_id, const CaptureCarry& carry);

}  // namespace meetings::meeting_pipeline
