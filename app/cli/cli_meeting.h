#pragma once
// The headless meeting mode: a microphone WAV (and optionally a system-audio WAV) run
// through the real meeting pipeline in a scratch data root, ending with a one-line
// JSON report and a verdict. It writes a database, audio and notes exactly where the
// application would, so it refuses to run against the default data root.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meetings/meeting_pipeline.h"
#include "transcription/transcription.h"

namespace storage::db { class Database; }

namespace app::cli {

// Answers 0 (complete with segments and no failed notes), 1 (failed), 2 (usage) or 78
// (MURMEL_DATA_DIR unset, blank or inside the default root).
int transcribe_meeting_cmd(const std::vector<std::string>& args);

// The pipeline's host as this mode sets it up: the scratch meetings folder, no start
// delay, the catalog's recommended model on the mode's own engine, the scratch root's
// voice-activity model when present, and no dictation to yield to.
meetings::meeting_pipeline::PipelineDeps headless_deps(std::shared_ptr<storage::db::Database> db,
                                                       const std::filesystem::path& meetings_dir,
                                                       transcription::TranscriptionManager manager);

// The report printed at the end; `to_json` writes its keys in byte order.
struct MeetingReport {
  std::optional<std::string> asr_model;
  double duration_seconds = 0;
  std::string export_path;
  std::string id;
  std::string notes;  // "notes_ready", "notes_failed" or "notes_queued"
  std::optional<std::string> notes_error;
  std::uint64_t notes_ms = 0;
  std::int64_t segments_mic = 0;
  std::int64_t segments_sys = 0;
  std::string state;
  bool summary = false;
  int tracks = 1;
  std::uint64_t transcribe_ms = 0;

  std::string to_json() const;
};

}  // namespace app::cli
