#pragma once
// The decode worker of one stopped take: finishes the capture into the take's clip and
// samples, refuses silent and speechless takes, decodes, guards against repetition
// loops, then either applies a spoken edit command to the selection or cleans,
// delivers and stores the text. It ends with exactly one outcome, reported to the
// user, and with `busy` cleared.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/clip.h"
#include "audio/record.h"
#include "dictation/take_seams.h"
#include "storage/history.h"
#include "transcription/take_error.h"
#include "transcription/take_stage.h"

namespace dictation {
struct TakeState;
}

namespace dictation::take {

class EarlyDecode;

// What the stop edge hands to the worker.
struct Handoff {
  AppHandle app;
  std::shared_ptr<dictation::TakeState> state;
  std::shared_ptr<storage::db::Database> db;
  std::shared_ptr<base::AppSettings> settings;  // a copy taken at the stop edge
  std::optional<audio::record::StopJoin> capture;
  std::chrono::steady_clock::time_point stop_instant;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> command_selection;  // present: command mode
  platform::focus::AxContext ax_context;
  std::uint64_t cancel_epoch = 0;
  std::optional<std::string> scratchpad_note;
  std::shared_ptr<EarlyDecode> early;  // what the take began decoding while it recorded
};

// The take's clip once it exists, so every end of the take can keep it for a retry.
struct ClipSlot {
  std::optional<audio::record::ClipWav> clip;
  double speech_seconds = 0;
  std::optional<std::string> source_app;
};

struct Delivered {
  PasteOutcome paste;
  storage::db::TranscriptEntry entry;
  std::int64_t pipeline_ms = 0;
  bool paste_attempted = false;
  // Why part of the take did not decode (a window failed or the take ran out of time);
  // what did decode was delivered and the audio is kept for a retry.
  std::optional<std::string> partial;
};
struct Soft {
  std::string message;
};
struct Rejected {
  std::string message;
  std::string reason;
};
struct SilentCapture {
  MicAuth mic_state = MicAuth::Authorized;
  bool needs_permission = false;
};
struct Cancelled {};

using TakeOutcome = std::variant<Delivered, Soft, Rejected, SilentCapture, Cancelled>;
using TakeResult = std::expected<TakeOutcome, transcription::take_error::TakeError>;

inline constexpr double kMinVoicedSeconds = 0.35;
inline constexpr std::size_t kMinWordsBeforeLoop = 12;  // a cut keeps more than 11 words
inline constexpr std::int64_t kBiasTerms = 64;

// The pipeline alone: no terminal stage, no reporting, no clean-up.
TakeResult run_pipeline(Handoff& h, transcription::take_stage::TakeStages& stages, ClipSlot& clip);
// Its part from the finished recording on (the capture already turned into samples).
TakeResult run_after_capture(Handoff& h, transcription::take_stage::TakeStages& stages, ClipSlot& clip,
                             audio::record::RecordingResult rec);

// The whole worker: pipeline, terminal stage, reporting and clean-up.
void run_worker(Handoff h);
// The same around another pipeline (tests start from a made recording).
void run_worker_with(
    Handoff h, const std::function<TakeResult(Handoff&, transcription::take_stage::TakeStages&, ClipSlot&)>& pipeline);

// The terminal stage an outcome closes the take with, and its word count.
transcription::take_stage::TakeStage terminal_stage(const TakeResult& result);

}  // namespace dictation::take
