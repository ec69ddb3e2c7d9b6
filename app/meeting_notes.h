#pragma once
// Meeting notes in the running application: the runner started with its backend and
// status observer, the launch resumption, the meeting-finished hook, the announcement
// of finished notes (tray line and notification), the notes sidecars stopped at exit,
// and the seven notes commands.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "base/events.h"
#include "meeting_notes/notes_backend.h"
#include "meeting_notes/notes_ledger.h"
#include "meeting_notes/summary_jobs.h"
#include "platform/window_shell.h"
#include "storage/meeting_types.h"

namespace app {

// How meeting progress and notes reach the desktop once the window shell runs (start-up
// fills NOTES_DESKTOP with install_notes_desktop); empty in headless modes, where the
// hooks drop what they would show.
struct NotesDesktop {
  std::shared_ptr<base::events::Emitter> pages;
  // The main window exists and is both visible and focused.
  std::function<bool()> main_window_focused;
  std::function<void(std::string title, std::string body)> notify;
  // Puts the tray's notes-ready line up for the meeting, on the main thread.
  std::function<void(const std::string& meeting_id)> show_notes_line;
};
inline base::OnceCell<std::shared_ptr<NotesDesktop>> NOTES_DESKTOP;

// "<data root>/notes-jobs.json".
std::filesystem::path notes_ledger_path();
// The runner in SUMMARY_JOBS, or null when it is not running.
meeting_notes::SummaryJobs* summary_jobs();
// What NOTES_DESKTOP holds, or null.
const NotesDesktop* notes_desktop();

// The "meeting:progress" payload: id, state, percent, processedThroughSeconds,
// durationSeconds (from the meeting row) and error.
nlohmann::json meeting_progress_payload(const storage::meetings::Meeting& meeting, std::string_view state,
                                        std::uint8_t percent, const std::optional<std::string>& error);

// Each status goes to the pages while its meeting exists; finished or failed notes are
// announced.
meeting_notes::StatusObserver notes_status_observer(std::shared_ptr<AppState> state,
                                            std::function<const NotesDesktop*()> desktop = notes_desktop);
// Marks the meeting, shows the tray's notes-ready line and, unless the user is looking
// at the main window, posts "Meeting notes ready". (Opening the notes takes the mark and
// the line away again: app::pill_wiring::clear_notes_ready_on_main.)
void announce_meeting_notes(AppState& state, const std::string& meeting_id,
                            const NotesDesktop* desktop = notes_desktop());

// Called by the meeting pipeline for a meeting that ended complete or partial.
void on_meeting_finished(AppState& state, const std::string& meeting_id, meeting_notes::SummaryJobs* jobs = summary_jobs(),
                         const NotesDesktop* desktop = notes_desktop(),
                         const std::filesystem::path& ledger = notes_ledger_path());

// What the backend reads of a running application; `pipeline_busy` says whether a
// meeting is being transcribed.
meeting_notes::AppNotesDeps app_notes_deps(const std::shared_ptr<AppState>& state, std::function<bool()> pipeline_busy);
// This process's resident memory in MB; 0 when it cannot be read.
std::uint64_t resident_mb();

// Start-up: the runner into SUMMARY_JOBS (or the error logged), the ledger loaded or
// created, and "tv-summary-resume" started (it resumes unfinished notes after 20 s).
void start_meeting_notes(const std::shared_ptr<AppState>& state, std::shared_ptr<meeting_notes::NotesBackend> backend,
                         std::function<bool(const std::string&)> part_failed);
// Fills NOTES_DESKTOP from the running window shell; the shell and the state outlive
// the process's use of them.
void install_notes_desktop(platform::WindowShell& shell, base::events::Emitter& pages, runtime::Runtime& pools,
                           std::shared_ptr<AppState> state);
// Exit: kills every notes sidecar still running; how many.
std::size_t stop_notes_sidecars();

// `ledger` is the notes ledger file of the data root.
void add_meeting_notes_handlers(dispatcher::Handlers& handlers, std::shared_ptr<AppState> state,
                                std::filesystem::path ledger, std::function<meeting_notes::SummaryJobs*()> jobs = summary_jobs);

}  // namespace app
