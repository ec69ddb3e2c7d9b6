#include "meeting_notes/notes_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "meeting_notes/notes_ledger.h"
#include "meeting_notes/notes_rig.h"
#include "storage/dt.h"
#include "storage/store_testutil.h"

namespace meeting_notes {
namespace {

using namespace std::chrono_literals;
using storage::meetings::MeetingState;

// Writes "## Notes of {id}" into the store, or fails as the test says.
struct StoreBackend : NotesBackend {
  explicit StoreBackend(std::shared_ptr<storage::db::Database> d) : db(std::move(d)) {}
  std::shared_ptr<storage::db::Database> db;
  std::mutex mu;
  std::map<std::string, NotesError> failures;
  bool model_ready() override { return true; }
  std::expected<void, NotesError> fetch_model(const std::function<void(std::uint8_t)>&, const CancelToken&) override {
    return {};
  }
  std::expected<void, NotesError> summarize(const std::string& id, const CancelToken&) override {
    {
      std::lock_guard lock(mu);
      if (auto it = failures.find(id); it != failures.end()) return std::unexpected(it->second);
    }
    if (auto r = storage::db::set_meeting_summary(*db, id, "## Notes of " + id, "m"); !r)
      return std::unexpected(NotesError::other(r.error()));
    return {};
  }
  std::optional<std::string> defer_reason() override { return std::nullopt; }
};

struct Fixture {
  notes_testing::NotesStore store;
  std::filesystem::path ledger = store.dir.path() / kLedgerFile;
  std::shared_ptr<StoreBackend> backend = std::make_shared<StoreBackend>(store.db);
  std::shared_ptr<SummaryJobs> jobs = *SummaryJobs::spawn(backend, nullptr);

  // A meeting that started `offset` from the ledger's since.
  std::string meeting_at(std::chrono::nanoseconds offset, MeetingState state = MeetingState::complete) {
    const auto id = store.meeting(state);
    const auto since = NotesLedger::load_or_create(ledger, std::chrono::system_clock::now()).since;
    EXPECT_TRUE(storage::db::testing::exec_on(*store.db, "UPDATE meetings SET started_at = ?1 WHERE id = ?2",
                                              storage::db::format_dt(since + offset), id));
    return id;
  }
  void settle(const std::string& id) { jobs->wait_for(id, 10s); }
};

TEST(NotesBacklog, TheBannerCountsPastMeetingsWithoutAJob) {
  Fixture f;
  const auto at_since = f.meeting_at(0ns);
  const auto past_a = f.meeting_at(-1h);
  const auto past_b = f.meeting_at(-2h);
  const auto past_c = f.meeting_at(-3h);
  EXPECT_EQ(notes_backlog(*f.store.db, f.ledger, nullptr), (nlohmann::json{{"count", 3}, {"offer", true}}));

  // A past meeting whose job ran is not counted; one whose job was cancelled is.
  ASSERT_TRUE(f.jobs->submit(past_a));
  f.settle(past_a);
  ASSERT_TRUE(storage::db::set_meeting_summary(*f.store.db, past_b, "", std::nullopt));
  f.backend->failures[past_b] = NotesError::other("nope");
  ASSERT_TRUE(f.jobs->submit(past_b));
  f.settle(past_b);
  f.backend->failures[past_c] = NotesError::cancelled();
  ASSERT_TRUE(f.jobs->submit(past_c));
  f.settle(past_c);
  EXPECT_EQ(notes_backlog(*f.store.db, f.ledger, f.jobs.get()), (nlohmann::json{{"count", 1}, {"offer", true}}));

  dismiss_notes_backlog(f.ledger);
  EXPECT_EQ(notes_backlog(*f.store.db, f.ledger, f.jobs.get()), (nlohmann::json{{"count", 1}, {"offer", false}}));
  EXPECT_FALSE(f.jobs->status(at_since));
}

TEST(NotesBacklog, AcceptingIsRecordedEvenWithoutTheWorker) {
  Fixture f;
  const auto past = f.meeting_at(-1h);
  const auto cancelled = f.meeting_at(-2h);
  const auto now_due = f.meeting_at(0ns);
  NotesLedger::set_cancelled(f.ledger, cancelled, true);

  EXPECT_EQ(summarize_notes_backlog(*f.store.db, f.ledger, nullptr), std::unexpected(std::string(kWorkerNotRunning)));
  EXPECT_EQ(NotesLedger::load_or_create(f.ledger, {}).backlog, BacklogChoice::accepted);
  EXPECT_EQ(notes_backlog(*f.store.db, f.ledger, nullptr), (nlohmann::json{{"count", 0}, {"offer", false}}));

  // The backlog as it was before accepting: the past meeting only, never the cancelled one.
  NotesLedger::update(f.ledger, {}, [](NotesLedger& l) { l.backlog = BacklogChoice::pending; });
  EXPECT_EQ(summarize_notes_backlog(*f.store.db, f.ledger, f.jobs.get()), 1u);
  f.settle(past);
  EXPECT_EQ(f.jobs->status(past)->phase, NotesPhase::notes_ready);
  EXPECT_FALSE(f.jobs->status(cancelled));
  EXPECT_FALSE(f.jobs->status(now_due));
  EXPECT_EQ(list_notes_jobs(f.jobs.get()).size(), 1u);
  EXPECT_EQ(list_notes_jobs(nullptr), nlohmann::json::array());
}

TEST(NotesPerMeeting, SummarizeRetryAndCancel) {
  Fixture f;
  const auto id = f.meeting_at(0ns);
  EXPECT_EQ(summarize_meeting(*f.store.db, f.ledger, nullptr, id), std::unexpected(std::string(kWorkerNotRunning)));
  EXPECT_EQ(retry_meeting_summary(f.ledger, nullptr, id), std::unexpected(std::string(kWorkerNotRunning)));

  // Cancelling with no job still marks the meeting; asking for its notes clears the mark.
  base::logging::ScopedCapture capture;
  EXPECT_FALSE(cancel_meeting_summary(f.ledger, f.jobs.get(), id));
  EXPECT_TRUE(capture.contains("summary: cancel requested for meeting " + id + " (in flight: false)"));
  EXPECT_TRUE(NotesLedger::load_or_create(f.ledger, {}).is_cancelled(id));
  EXPECT_EQ(summarize_meeting(*f.store.db, f.ledger, f.jobs.get(), id), "## Notes of " + id);
  EXPECT_FALSE(NotesLedger::load_or_create(f.ledger, {}).is_cancelled(id));

  f.backend->failures[id] = NotesError{NotesError::Kind::Other, "", 0};
  EXPECT_EQ(summarize_meeting(*f.store.db, f.ledger, f.jobs.get(), id), std::unexpected(std::string("the notes failed")));
  f.backend->failures[id] = NotesError::cancelled();
  EXPECT_EQ(summarize_meeting(*f.store.db, f.ledger, f.jobs.get(), id),
            std::unexpected(std::string("the notes were cancelled")));
  f.backend->failures.erase(id);
  EXPECT_EQ(retry_meeting_summary(f.ledger, f.jobs.get(), id), true);
  f.settle(id);

  // Notes ready for a meeting deleted before they could be read.
  struct Deleting : StoreBackend {
    using StoreBackend::StoreBackend;
    std::expected<void, NotesError> summarize(const std::string& id, const CancelToken&) override {
      (void)storage::db::delete_meeting(*db, id);
      return {};
    }
  };
  auto deleting = *SummaryJobs::spawn(std::make_shared<Deleting>(f.store.db), nullptr);
  const auto gone = f.meeting_at(0ns);
  EXPECT_EQ(summarize_meeting(*f.store.db, f.ledger, deleting.get(), gone),
            std::unexpected(std::string("that meeting is no longer here")));
}

TEST(NotesResume, StaleSummarizingMeetingsAreRepaired) {
  using R = std::pair<MeetingState, std::optional<std::string>>;
  const std::string part(kPartNotTranscribed);
  EXPECT_EQ(state_after_stale_summarizing("mic lost", false), (R{MeetingState::partial, "mic lost"}));
  EXPECT_EQ(state_after_stale_summarizing("mic lost", true), (R{MeetingState::partial, "mic lost"}));
  EXPECT_EQ(state_after_stale_summarizing("  ", true), (R{MeetingState::partial, part}));
  EXPECT_EQ(state_after_stale_summarizing(std::nullopt, true), (R{MeetingState::partial, part}));
  EXPECT_EQ(state_after_stale_summarizing(std::nullopt, false), (R{MeetingState::complete, std::nullopt}));
  EXPECT_EQ(state_after_stale_summarizing(" ", false), (R{MeetingState::complete, " "}));
}

TEST(NotesResume, AtLaunchStaleMeetingsAreResetAndDueNotesQueued) {
  Fixture f;
  const auto failed_window = f.meeting_at(0ns, MeetingState::summarizing);
  const auto clean = f.meeting_at(1s, MeetingState::summarizing);
  const auto past = f.meeting_at(-1h, MeetingState::complete);
  const auto queued = f.meeting_at(2s, MeetingState::summarizing);
  // A job for this one is already queued behind a job that holds the worker.
  struct Holding : StoreBackend {
    using StoreBackend::StoreBackend;
    std::atomic<bool> go{false};
    std::expected<void, NotesError> summarize(const std::string& id, const CancelToken& c) override {
      while (!go && !c.is_cancelled()) std::this_thread::sleep_for(1ms);
      return StoreBackend::summarize(id, c);
    }
  };
  auto holding = std::make_shared<Holding>(f.store.db);
  auto jobs = *SummaryJobs::spawn(holding, nullptr);
  ASSERT_TRUE(jobs->submit("holder"));
  ASSERT_TRUE(jobs->submit(queued));

  base::logging::ScopedCapture capture;
  resume_pending_summaries(*f.store.db, f.ledger, jobs.get(),
                           [&](const std::string& id) { return id == failed_window; });
  EXPECT_EQ(f.store.read(failed_window)->state, "partial");
  EXPECT_EQ(f.store.read(failed_window)->error, std::string(kPartNotTranscribed));
  EXPECT_EQ(f.store.read(clean)->state, "complete");
  EXPECT_EQ(f.store.read(queued)->state, "summarizing");  // its job is in flight
  EXPECT_TRUE(capture.contains("summary: meeting " + clean + " was left 'summarizing' by a crash — reset for Retry"));
  EXPECT_FALSE(capture.contains("summary: meeting " + queued + " was left"));
  EXPECT_TRUE(capture.contains("summary: 1 past meeting(s) wait for the backlog banner"));
  EXPECT_TRUE(capture.contains("summary: resuming the summary of meeting " + clean));
  EXPECT_TRUE(capture.contains("summary: resuming the summary of meeting " + failed_window));
  EXPECT_FALSE(capture.contains("summary: resuming the summary of meeting " + queued));
  EXPECT_FALSE(jobs->status(past));
  holding->go = true;
  jobs->wait_for(clean, 10s);
}

}  // namespace
}  // namespace meeting_notes
