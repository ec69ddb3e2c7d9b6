#pragma once
// The meetings library of the pages: list, open, rename, delete and retry past
// meetings, and jump to a meeting's notes. Every failure answers its text unchanged.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "app/wiring/pill_wiring.h"
#include "storage/db.h"

namespace app::commands {

inline constexpr std::string_view kNotesStillBeingWritten =
    "Notes are still being written for this meeting. Cancel them or let them finish, then retry the transcript.";
inline constexpr std::string_view kStillBeingTranscribed =
    "This meeting is still being transcribed. Let it finish, then retry the transcript.";
inline constexpr std::string_view kWorkerNotRunning = "the meeting transcription worker is not running — restart Murmel";

struct MeetingLibraryContext {
  std::shared_ptr<storage::db::Database> db;
  std::filesystem::path meetings_folder;
  // The transcription pipeline: whether it holds the meeting queued or running, and
  // queueing it (false when no pipeline runs).
  std::function<bool(std::string_view id)> transcribing;
  std::function<bool(std::string_view id)> enqueue;
  // Notes work, queued or running, for the meeting.
  std::function<bool(const std::string& id)> notes_busy;
  // The tray and windows the notes open in; none without windows.
  std::function<pill_wiring::TrayHandle()> tray;
};

// The context the application runs with: the installed pipeline, the notes runner and
// the tray, each read when a command needs it.
MeetingLibraryContext app_meeting_library(std::shared_ptr<storage::db::Database> db,
                                          std::filesystem::path meetings_folder);

// list_meetings, get_meeting, rename_meeting, delete_meeting, retry_meeting and
// open_meeting_notes.
void add_meeting_library_handlers(dispatcher::Handlers& handlers, MeetingLibraryContext context);

}  // namespace app::commands
