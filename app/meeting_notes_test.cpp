#include "app/meeting_notes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "meeting_notes/notes_ledger.h"
#include "meeting_notes/notes_rig.h"
#include "storage/dt.h"
#include "storage/store_testutil.h"

namespace app {
namespace {

using namespace std::chrono_literals;

struct RecordingPages : base::events::Emitter {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  bool emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), payload);
    return true;
  }
  std::vector<std::string> progress_states() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [name, p] : events)
      if (name == "meeting:progress") out.push_back(p["state"]);
    return out;
  }
};

struct Fixture {
  meeting_notes::notes_testing::NotesStore store;
  std::filesystem::path ledger = store.dir.path() / meeting_notes::kLedgerFile;
  std::shared_ptr<AppState> state = std::make_shared<AppState>(AppStateInit{base::AppSettings{}, store.db, nullptr});
  std::shared_ptr<RecordingPages> pages = std::make_shared<RecordingPages>();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notified;
  bool focused = false;
  std::vector<std::string> lines;  // meetings whose tray line was asked for
  NotesDesktop desk;
  std::shared_ptr<meeting_notes::SummaryJobs> jobs;
  dispatcher::Handlers handlers;

  Fixture() {
    desk.pages = pages;
    desk.main_window_focused = [this] { return focused; };
    desk.show_notes_line = [this](const std::string& id) {
      std::lock_guard lock(mu);
      lines.push_back(id);
    };
    desk.notify = [this](std::string title, std::string body) {
      std::lock_guard lock(mu);
      notified.emplace_back(std::move(title), std::move(body));
    };
    auto deps = app_notes_deps(state, [] { return false; });
    deps.sidecar = store.fake_sidecar(meeting_notes::notes_testing::canned_notes_script());
    jobs = *meeting_notes::SummaryJobs::spawn(std::make_shared<meeting_notes::AppNotes>(std::move(deps)),
                                      notes_status_observer(state, [this] { return &desk; }));
    add_meeting_notes_handlers(handlers, state, ledger, [this] { return jobs.get(); });
  }
  dispatcher::Outcome call(const std::string& name, std::vector<dispatcher::Value> args = {}) {
    return handlers.at(name)(dispatcher::Args(std::move(args)));
  }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard lock(mu);
    return notified;
  }
};

TEST(MeetingNotesApp, SummarizeMeetingWritesAnnouncesAndReportsProgress) {
  Fixture f;
  const auto id = f.store.meeting();
  const auto answer = f.call("summarize_meeting", {id});
  ASSERT_TRUE(answer) << answer.error().dump();
  ASSERT_TRUE(answer->is_string());
  EXPECT_EQ(*f.store.read(id)->summary, answer->get<std::string>());
  EXPECT_TRUE(answer->get<std::string>().starts_with("## Budget and pricing deck"));

  // The observer runs just after the waiter wakes, on the worker's thread.
  ASSERT_TRUE(testkit::eventually([&] { return !f.notifications().empty(); }, 30));
  EXPECT_EQ(f.pages->progress_states(), (std::vector<std::string>{"notes_queued", "summarizing", "notes_ready"}));
  {
    std::lock_guard lock(f.pages->mu);
    const auto& last = f.pages->events.back().second;
    EXPECT_EQ(last["id"], id);
    EXPECT_EQ(last["percent"], 100);
    EXPECT_TRUE(last["error"].is_null());
    EXPECT_TRUE(last.contains("processedThroughSeconds") && last.contains("durationSeconds"));
  }
  EXPECT_EQ(f.notifications(), (std::vector<std::pair<std::string, std::string>>{
                                   {"Meeting notes ready", "“Planning” is transcribed. Open it from Murmel's tray menu."}}));
  EXPECT_EQ(f.state->notes_ready_meeting.get(), id);
  EXPECT_TRUE(f.call("list_notes_jobs")->size() == 1);
}

TEST(MeetingNotesApp, TheCommandsWithoutTheWorker) {
  Fixture f;
  dispatcher::Handlers bare;
  add_meeting_notes_handlers(bare, f.state, f.ledger, [] { return static_cast<meeting_notes::SummaryJobs*>(nullptr); });
  const auto worker = nlohmann::json("the notes worker is not running — restart Murmel");
  EXPECT_EQ(bare.at("summarize_meeting")(dispatcher::Args({std::string("m")})).error(), worker);
  EXPECT_EQ(bare.at("retry_meeting_summary")(dispatcher::Args({std::string("m")})).error(), worker);
  EXPECT_EQ(bare.at("summarize_notes_backlog")(dispatcher::Args({})).error(), worker);
  EXPECT_EQ(*bare.at("cancel_meeting_summary")(dispatcher::Args({std::string("m")})), false);
  EXPECT_EQ(*bare.at("list_notes_jobs")(dispatcher::Args({})), nlohmann::json::array());
  EXPECT_EQ(*bare.at("dismiss_notes_backlog")(dispatcher::Args({})), nullptr);
  EXPECT_EQ(*bare.at("notes_backlog")(dispatcher::Args({})), (nlohmann::json{{"count", 0}, {"offer", false}}));
  EXPECT_TRUE(meeting_notes::NotesLedger::load_or_create(f.ledger, {}).is_cancelled("m"));
}

TEST(MeetingNotesApp, AnnouncementsMarkTheMeetingAndSpareTheFocusedWindow) {
  Fixture f;
  const auto id = f.store.meeting();
  f.focused = true;
  announce_meeting_notes(*f.state, id, &f.desk);
  EXPECT_EQ(f.state->notes_ready_meeting.get(), id);
  EXPECT_TRUE(f.notifications().empty());

  f.focused = false;
  ASSERT_TRUE(storage::db::rename_meeting(*f.store.db, id, "  Standup  "));
  announce_meeting_notes(*f.state, id, &f.desk);
  announce_meeting_notes(*f.state, "gone", &f.desk);
  EXPECT_EQ(f.notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Meeting notes ready", "“Standup” is transcribed. Open it from Murmel's tray menu."},
                {"Meeting notes ready", "Your meeting is transcribed. Open it from Murmel's tray menu."}}));
  EXPECT_EQ(f.state->notes_ready_meeting.get(), "gone");
  EXPECT_EQ(f.lines, (std::vector<std::string>{id, id, "gone"}));
}

TEST(MeetingNotesApp, AFinishedMeetingIsQueuedOnlyWhenItsNotesAreAutomatic) {
  Fixture f;
  // Notes are automatic for meetings that start once the ledger exists.
  const auto since = meeting_notes::NotesLedger::load_or_create(f.ledger, std::chrono::system_clock::now()).since;
  const auto due = f.store.meeting();
  const auto cancelled = f.store.meeting();
  meeting_notes::NotesLedger::set_cancelled(f.ledger, cancelled, true);
  const auto past = f.store.meeting();
  ASSERT_TRUE(storage::db::testing::exec_on(*f.store.db, "UPDATE meetings SET started_at = ?1 WHERE id = ?2",
                                            storage::db::format_dt(since - 1h), past));

  base::logging::ScopedCapture capture;
  on_meeting_finished(*f.state, due, f.jobs.get(), &f.desk, f.ledger);
  EXPECT_TRUE(f.jobs->status(due).has_value());
  for (const auto& id : {cancelled, past, std::string("gone")}) {
    on_meeting_finished(*f.state, id, f.jobs.get(), &f.desk, f.ledger);
    EXPECT_FALSE(f.jobs->status(id)) << id;
    EXPECT_TRUE(capture.contains("summary: meeting " + id + " waits for the backlog banner or a Retry")) << id;
  }
  EXPECT_EQ(f.state->notes_ready_meeting.get(), "gone");
  f.jobs->wait_for(due, 10s);
}

TEST(MeetingNotesApp, ExitStopsTheNotesSidecarsStillRunning) {
  meeting_notes::notes_testing::NotesStore store;
  auto sidecar = store.fake_sidecar(nlohmann::json::object());
  auto session = sidecar.start("m");
  ASSERT_TRUE(session);
  base::logging::ScopedCapture capture;
  EXPECT_EQ(stop_notes_sidecars(), 1u);
  EXPECT_TRUE(capture.contains("exit: stopped 1 notes sidecar(s)"));
  EXPECT_EQ(stop_notes_sidecars(), 0u);
  EXPECT_EQ(capture.count("exit: stopped"), 1);
}

TEST(MeetingNotesApp, ResidentMemoryIsRead) { EXPECT_GT(resident_mb(), 0u); }

}  // namespace
}  // namespace app
