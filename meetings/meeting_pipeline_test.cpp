#include "meetings/meeting_pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "base/logging.h"
#include "meetings/asr_progress.h"
#include "meetings/meeting_job.h"
#include "meetings/pipeline_rig.h"

namespace meetings::meeting_pipeline {
namespace {

namespace fs = std::filesystem;

using storage::meetings::MeetingState;
using test::Rig;
using namespace std::chrono_literals;

fs::path marker_path(const Rig& rig, const std::string& id) { return rig.meetings / (id + ".attempts.json"); }

// A gate the load hook waits at, so a test can act while a job runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

int queued_events(const std::vector<MeetingProgressEvent>& events, const std::string& id) {
  return static_cast<int>(std::count(events.begin(), events.end(),
                                     MeetingProgressEvent{id, "transcribing", 0, 0.0, 0.0, std::nullopt}));
}

TEST(MeetingPipeline, AnIdIsQueuedOnceWhileQueuedOrRunningAndIdleAfterwards) {
  Rig rig;
  const auto id = rig.meeting(5, rig.wav("a.t0.wav", 5), std::nullopt);
  Gate gate;
  auto deps = rig.deps();
  auto load = deps.load_engine;
  deps.load_engine = [&, load] {
    gate.pass();
    return load();
  };
  // A start delay holds the first id in the queue while it is queued again.
  deps.start_delay = 300ms;
  base::logging::ScopedCapture logs;
  auto pipeline = spawn(std::move(deps));
  pipeline.enqueue(id);
  pipeline.enqueue(id);
  EXPECT_TRUE(pipeline.busy());
  EXPECT_TRUE(pipeline.is_queued_or_running(id));
  ASSERT_TRUE(gate.wait_entered());
  pipeline.enqueue(id);  // running: nothing
  EXPECT_TRUE(pipeline.is_queued_or_running(id));
  gate.release();
  ASSERT_TRUE(pipeline.wait_idle(60s));
  EXPECT_FALSE(pipeline.busy());
  EXPECT_FALSE(pipeline.is_queued_or_running(id));
  EXPECT_TRUE(pipeline.wait_idle(0ms));
  EXPECT_EQ(rig.loads.load(), 1);
  EXPECT_EQ(queued_events(rig.seen(), id), 1);
  EXPECT_EQ(logs.count("meeting pipeline: queued " + id), 1);
  EXPECT_TRUE(logs.contains("meeting pipeline: " + id + " \u2192 complete"));
  EXPECT_EQ(rig.row(id).state, "complete");
  EXPECT_FALSE(fs::exists(marker_path(rig, id)));
  // Done: it may be queued again.
  pipeline.enqueue(id);
  ASSERT_TRUE(pipeline.wait_idle(60s));
  EXPECT_EQ(queued_events(rig.seen(), id), 2);
}

TEST(MeetingPipeline, WithNoWorkerTheIdStaysQueuedAndBusyStaysTrue) {
  Rig rig;
  base::logging::ScopedCapture logs;
  auto pipeline = spawn_without_worker(rig.deps());
  pipeline.enqueue("m-9");
  EXPECT_TRUE(logs.contains("meeting pipeline: worker is gone, m-9 stays queued for next launch"));
  EXPECT_TRUE(pipeline.busy());
  EXPECT_FALSE(pipeline.wait_idle(50ms));
  EXPECT_TRUE(rig.seen().empty());  // no queued event for an id nobody will take
  pipeline.enqueue("m-9");          // still counted once
  EXPECT_EQ(logs.count("worker is gone"), 1);
}

TEST(MeetingPipeline, WithoutAnInstalledPipelineQueueingWarnsAndAnswersFalse) {
  base::logging::ScopedCapture logs;
  EXPECT_FALSE(enqueue("m-3"));
  EXPECT_TRUE(logs.contains("meeting pipeline: not installed, m-3 waits for the next launch"));
  EXPECT_FALSE(installed_busy());
  EXPECT_FALSE(installed_is_queued_or_running("m-3"));
}

TEST(MeetingPipeline, QuitEndsTheStartDelayAndShutdownEndsTheWorker) {
  // QUIT is never cleared, so this runs in a process of its own.
  auto r = testkit::run_forked([] {
    Rig rig;
    const auto id = rig.meeting(5, std::nullopt, std::nullopt);  // no audio: a quick job
    auto deps = rig.deps();
    deps.start_delay = std::chrono::hours(1);
    auto pipeline = spawn(std::move(deps));
    pipeline.enqueue(id);
    QUIT.store(true);
    if (!pipeline.wait_idle(30s)) std::_Exit(3);
    if (rig.row(id).state != "failed") std::_Exit(4);
    if (!pipeline.shutdown(30s)) std::_Exit(5);
    pipeline.enqueue("later");  // the worker has ended
    if (!pipeline.busy()) std::_Exit(6);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(MeetingPipeline, AJobThatThrowsOrFailsMarksTheMeetingFailedAndLeavesNoMarker) {
  struct Case {
    const char* name;
    std::function<std::expected<LoadedEngine, MeetingModelError>()> load;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"throws",
       []() -> std::expected<LoadedEngine, MeetingModelError> { throw std::runtime_error("boom"); },
       std::string(kInternalErrorMessage)},
      {"error",
       []() -> std::expected<LoadedEngine, MeetingModelError> { return LoadedEngine{"m", nullptr}; },
       "Murmel could not transcribe this meeting: the speech engine gave no decoder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto id = rig.meeting(5, rig.wav("b.t0.wav", 5), std::nullopt);
    auto deps = rig.deps();
    deps.load_engine = c.load;
    auto pipeline = spawn(std::move(deps));
    pipeline.enqueue(id);
    ASSERT_TRUE(pipeline.wait_idle(60s));
    EXPECT_EQ(rig.row(id).state, "failed");
    EXPECT_EQ(rig.row(id).error, c.message);
    EXPECT_FALSE(fs::exists(marker_path(rig, id)));
    ASSERT_FALSE(rig.seen().empty());
    EXPECT_EQ(rig.seen().back().state, "failed");
    EXPECT_EQ(rig.seen().back().error, c.message);
    EXPECT_TRUE(rig.finished.empty());
  }
}

TEST(CrashLoopGuard, TwoDeathsWithoutProgressStopTheThirdStart) {
  Rig rig;
  const auto id = rig.meeting(5, rig.wav("c.t0.wav", 5), std::nullopt);
  // Two launches die inside the job, before any window is recorded.
  for (int death = 1; death <= 2; ++death) {
    auto r = testkit::run_forked([&] {
      auto deps = rig.deps();
      // A connection of its own: one opened before the fork must not be used after it.
      deps.db = storage::db::testing::open_ok(rig.dir / "murmel.db");
      deps.load_engine = []() -> std::expected<LoadedEngine, MeetingModelError> { std::_Exit(9); };
      (void)run_guarded_job(deps, id);
    });
    ASSERT_EQ(r.exit_code, 9) << r.err;
    ASSERT_TRUE(fs::exists(marker_path(rig, id)));
  }
  EXPECT_EQ(testkit::read_text(marker_path(rig, id)), R"({"unprogressed_crashes":1,"progress_at_start":0.0})");
  base::logging::ScopedCapture logs;
  auto result = run_guarded_job(rig.deps(), id);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, MeetingState::failed);
  EXPECT_EQ(rig.loads.load(), 0);  // not run
  EXPECT_TRUE(logs.contains("meeting pipeline: " + id + " took Murmel down 2 time(s) without progress"));
  EXPECT_EQ(rig.row(id).state, "failed");
  EXPECT_EQ(rig.row(id).error, std::string(kCrashLoopMessage));
  EXPECT_FALSE(fs::exists(marker_path(rig, id)));
  ASSERT_EQ(rig.seen().size(), 1u);
  EXPECT_EQ(rig.seen()[0].state, "failed");
}

TEST(CrashLoopGuard, TheMarkerCountsOnlyStartsThatFoundNoProgress) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // as left by the launch that died
    double ledger_seconds;              // what the ledgers hold now
    std::string marker_during_job;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"first start", std::nullopt, 0.0, R"({"unprogressed_crashes":0,"progress_at_start":0.0})", ""},
      {"one death", R"({"unprogressed_crashes":0,"progress_at_start":0.0})", 0.0,
       R"({"unprogressed_crashes":1,"progress_at_start":0.0})", "the last launch died mid-job (1/2)"},
      {"progress since", R"({"unprogressed_crashes":1,"progress_at_start":0.0})", 30.0,
       R"({"unprogressed_crashes":0,"progress_at_start":30.0})", ""},
      {"not a marker", "{\"unprogressed_crashes\":-1}", 0.0, R"({"unprogressed_crashes":0,"progress_at_start":0.0})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto id = rig.meeting(70, rig.wav("d.t0.wav", 70), std::nullopt);
    if (c.marker) testkit::write_text(marker_path(rig, id), *c.marker);
    if (c.ledger_seconds > 0) {
      meeting_asr::JsonProgressStore store(rig.meetings);
      transcription::long_audio::ChunkOutcome done;
      done.content_end = c.ledger_seconds;
      ASSERT_TRUE(store.record_chunk(ledger_key(id, 0), done));
    }
    std::string during;
    auto deps = rig.deps();
    auto load = deps.load_engine;
    deps.load_engine = [&, load] {
      during = testkit::read_text(marker_path(rig, id));
      return load();
    };
    base::logging::ScopedCapture logs;
    auto result = run_guarded_job(deps, id);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, MeetingState::complete);
    EXPECT_EQ(during, c.marker_during_job);
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
    EXPECT_FALSE(fs::exists(marker_path(rig, id)));
  }
}

TEST(EmitFinal, PercentComesFromTheRowUnlessTheMeetingEndedWithATranscript) {
  struct Case {
    double duration, processed;
    MeetingState state;
    int percent;
  };
  const std::vector<Case> cases = {
      {0, 0, MeetingState::failed, 0},        {120, 30, MeetingState::failed, 25},
      {120, 500, MeetingState::failed, 100},  {0, 0, MeetingState::complete, 100},
      {60, 10, MeetingState::partial, 100},   {90, 45, MeetingState::waiting_for_model, 50},
  };
  for (const auto& c : cases) {
    Rig rig;
    const auto id = rig.meeting(c.duration, std::nullopt, std::nullopt);
    ASSERT_TRUE(storage::db::set_meeting_progress(*rig.database, id, c.processed));
    emit_final(rig.deps(), id, c.state, std::string("why"));
    ASSERT_EQ(rig.seen().size(), 1u);
    const auto e = rig.seen()[0];
    EXPECT_EQ(e.percent, c.percent) << c.duration << " " << c.processed;
    EXPECT_EQ(e.state, storage::meetings::state_text(c.state));
    EXPECT_EQ(e.duration_seconds, c.duration);
    EXPECT_EQ(e.error, "why");
  }
  // No row: both numbers 0.
  Rig rig;
  emit_final(rig.deps(), "gone", MeetingState::failed, std::nullopt);
  EXPECT_EQ(rig.seen().at(0), (MeetingProgressEvent{"gone", "failed", 0, 0.0, 0.0, std::nullopt}));
}

TEST(MeetingProgressEvent, SerialisesWithItsKeysInOrder) {
  EXPECT_EQ(to_json(MeetingProgressEvent{"m1", "transcribing", 42, 12.5, 60.0, std::nullopt}).dump(),
            R"({"id":"m1","state":"transcribing","percent":42,"processedThroughSeconds":12.5,)"
            R"("durationSeconds":60.0,"error":null})");
  EXPECT_EQ(ledger_key("m1", 1), "m1.t1");
}

}  // namespace
}  // namespace meetings::meeting_pipeline
