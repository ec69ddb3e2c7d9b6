#include "app/commands/commands_meeting_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/app_state.h"
#include "app/commands/page_call_testutil.h"
#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "base/logging.h"
#include "meetings/meeting_pipeline.h"
#include "meeting_notes/summary_jobs.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using storage::meetings::MeetingState;

// Notes that wait in the queue until released: a meeting "has notes work" meanwhile.
struct HeldNotes final : meeting_notes::NotesBackend {
  std::atomic<bool> hold{true};
  bool model_ready() override { return true; }
  std::expected<void, meeting_notes::NotesError> fetch_model(const std::function<void(std::uint8_t)>&,
                                                     const meeting_notes::CancelToken&) override {
    return {};
  }
  std::expected<void, meeting_notes::NotesError> summarize(const std::string&, const meeting_notes::CancelToken&) override { return {}; }
  std::optional<std::string> defer_reason() override {
    return hold ? std::optional<std::string>("held by the test") : std::nullopt;
  }
  std::chrono::milliseconds idle_tick() override { return std::chrono::milliseconds(5); }
};

class MeetingLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(meetings_);
    ASSERT_TRUE(db_);
  }
  void serve(MeetingLibraryContext context) {
    dispatcher::Handlers handlers;
    add_meeting_library_handlers(handlers, std::move(context));
    page_.emplace(loop_.shell, rt_, std::move(handlers));
  }
  // The library without a pipeline, notes runner or tray.
  MeetingLibraryContext bare() { return {db_, meetings_, {}, {}, {}, {}}; }
  dispatcher::Reply call(std::string command, json args = json::object()) {
    return fixtures::call_page(*page_, std::move(command), std::move(args));
  }
  static fs::path put(const fs::path& path) {
    std::ofstream(path) << "data";
    return path;
  }
  // A transcribed meeting with a microphone track on disk, one spoken segment and one
  // marked as echo, and a progress ledger.
  std::string transcribed(const std::string& title = "Standup") {
    auto m = storage::db::create_meeting_with_kind(*db_, title, "manual", storage::meetings::MeetingKind::virtual_);
    EXPECT_TRUE(m.has_value()) << m.error();
    const auto mic = put(meetings_ / (m->id + ".t0.wav"));
    EXPECT_TRUE(storage::db::finish_meeting(*db_, m->id, 60, mic).has_value());
    EXPECT_TRUE(storage::db::append_meeting_segments(
                    *db_, m->id,
                    std::vector<storage::meetings::NewMeetingSegment>{{0, 1, "hello", {}, 0}, {2, 3, "echoed", {}, 0}})
                    .has_value());
    auto echo = storage::db::segments_with_echo_flag(*db_, m->id, false);
    EXPECT_TRUE(storage::db::mark_segment_suppressed_as_echo(*db_, m->id, echo->back().id).value_or(false));
    EXPECT_TRUE(storage::db::set_meeting_state(*db_, m->id, MeetingState::complete, std::nullopt).has_value());
    put(meetings_ / (m->id + ".t0.asr-progress.json"));
    return m->id;
  }
  std::int64_t segments_of(const std::string& id) {
    return storage::db::testing::scalar_on(*db_,
                                           "SELECT COUNT(*) FROM meeting_segments WHERE meeting_id = '" + id + "'");
  }
  std::string state_of(const std::string& id) { return storage::db::get_meeting(*db_, id).value().value().state; }

  testkit::TempDir root_;
  fs::path meetings_ = root_ / "meetings";
  std::shared_ptr<storage::db::Database> db_ = storage::db::testing::open_ok(root_ / "murmel.db");
  fixtures::MainLoop loop_;
  runtime::Runtime rt_{{1, 1}};
  std::optional<dispatcher::Dispatcher> page_;
};

TEST_F(MeetingLibraryTest, ListClampsItsLimitAndPassesTheQuery) {
  ASSERT_TRUE(
      storage::db::testing::exec_on(*db_,
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
                                    "INSERT INTO meetings (id, title, started_at, created_at, state) "
                                    "SELECT 'm' || i, 'Meeting ' || i, '2026-01-01T00:00:00Z', "
                                    "'2026-01-01T00:00:00Z', 'complete' FROM n")
          .has_value());
  transcribed("Budget review");
  serve(bare());
  const struct {
    json args;
    std::size_t expected;
  } cases[] = {{json::object(), 100}, {{{"limit", 0}}, 1},     {{{"limit", -7}}, 1},
               {{{"limit", 7}}, 7},   {{{"limit", 10000}}, 500}, {{{"limit", 3}, {"query", "budget"}}, 1}};
  for (const auto& c : cases) {
    const auto r = call("list_meetings", c.args);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.size(), c.expected) << c.args;
  }
  const auto found = call("list_meetings", {{"query", "budget"}});
  ASSERT_EQ(found.value.size(), 1u);
  EXPECT_EQ(found.value[0]["title"], "Budget review");
}

TEST_F(MeetingLibraryTest, GetSplitsEchoAndTellsWhetherTheMicrophoneTrackIsStillThere) {
  const auto id = transcribed();
  serve(bare());
  auto r = call("get_meeting", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value.size(), 4u) << r.value;
  EXPECT_EQ(r.value["meeting"]["id"], id);
  ASSERT_EQ(r.value["segments"].size(), 1u);
  EXPECT_EQ(r.value["segments"][0]["text"], "hello");
  ASSERT_EQ(r.value["echoSegments"].size(), 1u);
  EXPECT_EQ(r.value["echoSegments"][0]["text"], "echoed");
  EXPECT_EQ(r.value["audioOnDisk"], true);

  // The track removed (as retention does): no audio, and no retry either.
  fs::remove(meetings_ / (id + ".t0.wav"));
  EXPECT_EQ(call("get_meeting", {{"id", id}}).value["audioOnDisk"], false);
  r = call("retry_meeting", {{"id", id}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("This meeting's audio is gone, so it can't be transcribed again. Its transcript is kept."));
  EXPECT_EQ(segments_of(id), 2);

  r = call("get_meeting", {{"id", "no-such-meeting"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("that meeting is no longer here"));
}

TEST_F(MeetingLibraryTest, RenameTrimsRefusesABlankTitleAndIgnoresAnUnknownId) {
  const auto id = transcribed("Old");
  serve(bare());
  auto r = call("rename_meeting", {{"id", id}, {"title", "   "}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("a meeting needs a title"));
  EXPECT_EQ(storage::db::get_meeting(*db_, id).value()->title, "Old");
  r = call("rename_meeting", {{"id", id}, {"title", "  Planning  "}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(storage::db::get_meeting(*db_, id).value()->title, "Planning");
  r = call("rename_meeting", {{"id", "gone"}, {"title", "x"}});
  EXPECT_TRUE(r.ok) << r.value;
}

TEST_F(MeetingLibraryTest, DeleteTakesTheRowItsFilesAndItsJournals) {
  const auto id = transcribed();
  const auto other = transcribed("Other");
  const auto journal = put(meetings_ / "aaaaaaaa-0000-4000-8000-000000000001.meeting.row");
  { std::ofstream(journal) << id; }
  const auto spill = put(meetings_ / "aaaaaaaa-0000-4000-8000-000000000001.t0.spill.pcm");
  serve(bare());
  auto r = call("delete_meeting", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_FALSE(storage::db::get_meeting(*db_, id).value().has_value());
  EXPECT_EQ(segments_of(id), 0);
  for (const auto& p : {meetings_ / (id + ".t0.wav"), meetings_ / (id + ".t0.asr-progress.json"), journal, spill})
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(meetings_ / (other + ".t0.wav")));
  EXPECT_EQ(call("get_meeting", {{"id", id}}).value, json("that meeting is no longer here"));
}

TEST_F(MeetingLibraryTest, RetryWhileNotesAreQueuedChangesNothing) {
  const auto id = transcribed();
  auto backend = std::make_shared<HeldNotes>();
  auto jobs = meeting_notes::SummaryJobs::spawn(backend, nullptr);
  ASSERT_TRUE(jobs.has_value()) << jobs.error();
  ASSERT_TRUE((*jobs)->submit(id));
  std::vector<std::string> queued;
  auto context = bare();
  context.notes_busy = [jobs = *jobs](const std::string& m) { return jobs->is_busy(m); };
  context.enqueue = [&](std::string_view m) {
    queued.emplace_back(m);
    return true;
  };
  serve(context);

  base::logging::ScopedCapture log;
  const auto r = call("retry_meeting", {{"id", id}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json(std::string(kNotesStillBeingWritten)));
  EXPECT_TRUE(log.contains("meetings retry_failed id=" + id + " reason=notes_busy"));
  EXPECT_EQ(segments_of(id), 2);
  EXPECT_TRUE(fs::exists(meetings_ / (id + ".t0.asr-progress.json")));
  EXPECT_EQ(state_of(id), "complete");
  EXPECT_TRUE(queued.empty());

  (*jobs)->cancel(id);
  backend->hold = false;
}

// Retry resets the meeting and queues it; pressed again while the first retry is still
// queued, it is refused before anything is deleted under the job.
TEST_F(MeetingLibraryTest, RetryResetsAndQueuesOnceAndIsRefusedWhileTranscribing) {
  const auto id = transcribed();
  const auto pipeline = meetings::meeting_pipeline::spawn_without_worker(meetings::meeting_pipeline::PipelineDeps{});
  auto context = bare();
  context.transcribing = [pipeline](std::string_view m) { return pipeline.is_queued_or_running(m); };
  context.enqueue = [pipeline](std::string_view m) {
    pipeline.enqueue(m);
    return true;
  };
  serve(context);

  base::logging::ScopedCapture log;
  auto r = call("retry_meeting", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(segments_of(id), 0);
  EXPECT_FALSE(fs::exists(meetings_ / (id + ".t0.asr-progress.json")));
  EXPECT_EQ(state_of(id), "transcribing");
  EXPECT_TRUE(pipeline.is_queued_or_running(id));
  EXPECT_TRUE(log.contains("meetings retry_start id=" + id));
  EXPECT_TRUE(log.contains("meetings retry_enqueued id=" + id + " reset_ms="));

  // The job has written a segment meanwhile; a second retry must not delete it.
  ASSERT_TRUE(storage::db::append_meeting_segments(
                  *db_, id, std::vector<storage::meetings::NewMeetingSegment>{{0, 1, "new", {}, 0}})
                  .has_value());
  r = call("retry_meeting", {{"id", id}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("This meeting is still being transcribed. Let it finish, then retry the transcript."));
  EXPECT_TRUE(log.contains("meetings retry_failed id=" + id + " reason=transcribing"));
  EXPECT_EQ(segments_of(id), 1);
}

TEST_F(MeetingLibraryTest, RetryWithoutAPipelineFailsAfterTheReset) {
  const auto id = transcribed();
  auto context = bare();
  context.enqueue = [](std::string_view) { return false; };
  serve(context);
  base::logging::ScopedCapture log;
  const auto r = call("retry_meeting", {{"id", id}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("the meeting transcription worker is not running — restart Murmel"));
  EXPECT_TRUE(log.contains("meetings retry_failed id=" + id + " reason=worker_not_running"));
  EXPECT_EQ(state_of(id), "transcribing");
  EXPECT_EQ(segments_of(id), 0);

  const auto gone = call("retry_meeting", {{"id", "no-such-meeting"}});
  EXPECT_EQ(gone.value, json("that meeting is no longer here"));
}

TEST_F(MeetingLibraryTest, OpenNotesPresentsTheWindowOnTheMeetingEvenWhenItIsUnknown) {
  auto tray = std::make_shared<pill_wiring::Tray>();
  tray->state = std::make_shared<app::AppState>(app::AppStateInit{{}, nullptr, nullptr});
  tray->state->notes_ready_meeting.set("m-ready");
  std::mutex mu;
  std::vector<std::string> seen;
  tray->actions.present_main = [&] {
    std::lock_guard lock(mu);
    seen.push_back("present");
  };
  tray->actions.emit = [&](std::string_view name, const json& payload) {
    std::lock_guard lock(mu);
    seen.push_back(std::string(name) + " " + payload.get<std::string>());
  };
  tray->actions.post_main = [](std::function<void()> job) { job(); };
  auto context = bare();
  context.tray = [tray] { return tray; };
  serve(context);

  const auto r = call("open_meeting_notes", {{"id", "ghost"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value.is_null());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"present", "navigate meetings:ghost"}));
  EXPECT_FALSE(tray->state->notes_ready_meeting.get());
}

}  // namespace
}  // namespace app::commands
