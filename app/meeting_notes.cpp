#include "app/meeting_notes.h"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/background.h"
#include "app/main_thread.h"
#include "app/wiring/pill_wiring.h"
#include "base/app_paths.h"
#include "base/logging.h"
#include "base/text.h"
#include "meetings/meeting_pipeline.h"
#include "meeting_notes/notes_commands.h"
#include "meeting_notes/notes_ledger.h"
#include "meeting_notes/summarize_session.h"
#include "storage/meetings_store.h"
#include "support/hygiene.h"
#include "transcription/transcription.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "murmel::notes";
std::string notification_body(AppState& state, const std::string& meeting_id) {
  const auto meeting = state.db ? storage::db::get_meeting(*state.db, meeting_id) : std::unexpected(std::string());
  if (meeting && *meeting) {
    const auto title = base::text::trim((*meeting)->title);
    if (!title.empty()) return fmt::format("“{}” is transcribed. Open it from Murmel's tray menu.", title);
  }
  return "Your meeting is transcribed. Open it from Murmel's tray menu.";
}

}  // namespace

std::filesystem::path notes_ledger_path() {
  return base::app_paths::data_dir() / meeting_notes::kLedgerFile;
}

meeting_notes::SummaryJobs* summary_jobs() {
  const auto* jobs = SUMMARY_JOBS.get();
  return jobs ? jobs->get() : nullptr;
}

const NotesDesktop* notes_desktop() {
  const auto* d = NOTES_DESKTOP.get();
  return d ? d->get() : nullptr;
}

nlohmann::json meeting_progress_payload(const storage::meetings::Meeting& meeting, std::string_view state,
                                        std::uint8_t percent, const std::optional<std::string>& error) {
  return meetings::meeting_pipeline::to_json(meetings::meeting_pipeline::MeetingProgressEvent{
      meeting.id, std::string(state), percent, meeting.processed_through_seconds, meeting.duration_seconds, error});
}

meeting_notes::StatusObserver notes_status_observer(std::shared_ptr<AppState> state,
                                            std::function<const NotesDesktop*()> desktop) {
  return [state, desktop](const meeting_notes::NotesStatus& status) {
    const auto* d = desktop();
    if (!d) return;
    if (const auto meeting = storage::db::get_meeting(*state->db, status.id); meeting && *meeting && d->pages)
      (void)d->pages->emit("meeting:progress", meeting_progress_payload(**meeting, meeting_notes::phase_text(status.phase),
                                                                        status.percent, status.reason));
    if (status.phase == meeting_notes::NotesPhase::notes_ready || status.phase == meeting_notes::NotesPhase::notes_failed)
      announce_meeting_notes(*state, status.id, d);
  };
}

void announce_meeting_notes(AppState& state, const std::string& meeting_id, const NotesDesktop* d) {
  state.notes_ready_meeting.set(meeting_id);
  if (!d) return;
  if (d->show_notes_line) d->show_notes_line(meeting_id);
  if (d->main_window_focused && d->main_window_focused()) return;
  if (d->notify) d->notify("Meeting notes ready", notification_body(state, meeting_id));
}

void on_meeting_finished(AppState& state, const std::string& meeting_id, meeting_notes::SummaryJobs* jobs,
                         const NotesDesktop* desktop, const std::filesystem::path& ledger_path) {
  const auto ledger = meeting_notes::NotesLedger::load_or_create(ledger_path, std::chrono::system_clock::now());
  const auto meeting = storage::db::get_meeting(*state.db, meeting_id);
  if (meeting && *meeting && ledger.writes_automatically(meeting_id, (*meeting)->started_at) && jobs) {
    jobs->submit_new_transcript(meeting_id);
    return;
  }
  base::logging::info(kTarget, "summary: meeting {} waits for the backlog banner or a Retry", meeting_id);
  if (desktop) announce_meeting_notes(state, meeting_id, desktop);
}

std::uint64_t resident_mb() {
  return static_cast<std::uint64_t>(support::hygiene::resident_mb());
}

meeting_notes::AppNotesDeps app_notes_deps(const std::shared_ptr<AppState>& state, std::function<bool()> pipeline_busy) {
  meeting_notes::AppNotesDeps deps;
  deps.db = state->db;
  deps.polish_model = [state] { return state->settings.get().polish_model; };
  deps.transcription_running = std::move(pipeline_busy);
  deps.dictation_pending = [state] { return state->transcription && state->transcription->dictation_pending(); };
  deps.resident_mb = resident_mb;
  return deps;
}

void start_meeting_notes(const std::shared_ptr<AppState>& state, std::shared_ptr<meeting_notes::NotesBackend> backend,
                         std::function<bool(const std::string&)> part_failed) {
  if (auto jobs = meeting_notes::SummaryJobs::spawn(std::move(backend), notes_status_observer(state)))
    SUMMARY_JOBS.set(std::move(*jobs));
  else
    base::logging::error(kTarget, "summary: {} — meeting notes are off until Murmel restarts", jobs.error());
  const auto ledger = notes_ledger_path();
  (void)meeting_notes::NotesLedger::load_or_create(ledger, std::chrono::system_clock::now());
  spawn_notes_resume([state, ledger, part_failed = std::move(part_failed)] {
    meeting_notes::resume_pending_summaries(*state->db, ledger, summary_jobs(), part_failed);
  });
}

void install_notes_desktop(platform::WindowShell& shell, base::events::Emitter& pages, runtime::Runtime& pools,
                           std::shared_ptr<AppState> state) {
  auto d = std::make_shared<NotesDesktop>();
  d->pages = std::shared_ptr<base::events::Emitter>(std::shared_ptr<void>(), &pages);
  d->show_notes_line = [&shell, state](const std::string& meeting_id) {
    shell.run_on_main([state, meeting_id] { pill_wiring::notes_ready_on_main(*state, meeting_id); });
  };
  // Windows are asked on the main thread; no answer in time counts as not looking.
  d->main_window_focused = [&shell] {
    return main_thread::on_main_thread<bool>(
               shell,
               [&shell] {
                 auto* w = shell.window("main");
                 return w && w->is_visible() && w->is_focused();
               },
               std::chrono::seconds(2))
        .value_or(false);
  };
  auto notifier = std::make_shared<main_thread::DesktopNotifier>("Murmel", pools);
  d->notify = [notifier](std::string title, std::string body) {
    main_thread::notify(*notifier, std::move(title), std::move(body));
  };
  NOTES_DESKTOP.set(std::move(d));
}

std::size_t stop_notes_sidecars() {
  const auto n = meeting_notes::summarize::stop_all_sidecars();
  if (n > 0) base::logging::info(kTarget, "exit: stopped {} notes sidecar(s)", n);
  return n;
}

void add_meeting_notes_handlers(dispatcher::Handlers& handlers, std::shared_ptr<AppState> state,
                                std::filesystem::path ledger, std::function<meeting_notes::SummaryJobs*()> jobs) {
  using dispatcher::Args;
  using dispatcher::Outcome;
  handlers["notes_backlog"] = [state, jobs, ledger](const Args&) -> Outcome {
    return meeting_notes::notes_backlog(*state->db, ledger, jobs());
  };
  handlers["dismiss_notes_backlog"] = [ledger](const Args&) -> Outcome {
    meeting_notes::dismiss_notes_backlog(ledger);
    return nullptr;
  };
  handlers["summarize_notes_backlog"] = [state, jobs, ledger](const Args&) -> Outcome {
    auto queued = meeting_notes::summarize_notes_backlog(*state->db, ledger, jobs());
    if (!queued) return dispatcher::fail(std::move(queued.error()));
    return *queued;
  };
  handlers["list_notes_jobs"] = [jobs](const Args&) -> Outcome { return meeting_notes::list_notes_jobs(jobs()); };
  handlers["summarize_meeting"] = [state, jobs, ledger](const Args& a) -> Outcome {
    auto notes_text = meeting_notes::summarize_meeting(*state->db, ledger, jobs(), a.str(0));
    if (!notes_text) return dispatcher::fail(std::move(notes_text.error()));
    return std::move(*notes_text);
  };
  handlers["retry_meeting_summary"] = [jobs, ledger](const Args& a) -> Outcome {
    auto queued = meeting_notes::retry_meeting_summary(ledger, jobs(), a.str(0));
    if (!queued) return dispatcher::fail(std::move(queued.error()));
    return *queued;
  };
  handlers["cancel_meeting_summary"] = [jobs, ledger](const Args& a) -> Outcome {
    return meeting_notes::cancel_meeting_summary(ledger, jobs(), a.str(0));
  };
}

}  // namespace app
