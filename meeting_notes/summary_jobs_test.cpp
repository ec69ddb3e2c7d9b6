#include "meeting_notes/summary_jobs.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "tests/testkit/testkit.h"

namespace meeting_notes {
namespace {

using namespace std::chrono_literals;
using P = NotesPhase;

// A backend whose summarize blocks until the test releases it (or the token is set).
struct FakeBackend : NotesBackend {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> released;
  std::vector<std::string> started;  // ids in the order summarize began
  std::atomic<bool> ready{true};
  // Set: a cancelled summarize still waits for its release, so a test decides when
  // the worker sees the cancel.
  std::atomic<bool> hold_past_cancel{false};
  std::vector<std::uint8_t> progress_steps;
  std::expected<void, NotesError> fetch_result;
  std::function<std::optional<std::string>()> reason = [] { return std::nullopt; };
  std::function<std::expected<void, NotesError>(const std::string&)> result = [](const std::string&) {
    return std::expected<void, NotesError>{};
  };

  bool model_ready() override { return ready; }
  std::expected<void, NotesError> fetch_model(const std::function<void(std::uint8_t)>& progress,
                                              const CancelToken&) override {
    for (auto p : progress_steps) progress(p);
    return fetch_result;
  }
  std::expected<void, NotesError> summarize(const std::string& id, const CancelToken& cancel) override {
    std::unique_lock lock(mu);
    started.push_back(id);
    cv.notify_all();
    while (!released.contains(id) && (hold_past_cancel || !cancel.is_cancelled())) cv.wait_for(lock, 5ms);
    released.erase(id);
    lock.unlock();
    if (cancel.is_cancelled()) return std::unexpected(NotesError::other("stopped"));
    return result(id);
  }
  std::optional<std::string> defer_reason() override { return reason(); }
  std::chrono::milliseconds idle_tick() override { return 2ms; }

  void release(const std::string& id) {
    std::lock_guard lock(mu);
    released.insert(id);
    cv.notify_all();
  }
  // Waits until summarize has begun `n` times.
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started.size() >= n; });
  }
};

struct Recorder {
  std::mutex mu;
  std::vector<NotesStatus> seen;
  StatusObserver observer() {
    return [this](const NotesStatus& s) {
      std::lock_guard lock(mu);
      seen.push_back(s);
    };
  }
  // The phases published for `id`, once at least `n` of them are in (the observer runs
  // just after a waiter is woken).
  std::vector<P> phases(const std::string& id, std::size_t n) {
    testkit::eventually([&] { return phases(id).size() >= n; }, 30);
    return phases(id);
  }
  std::vector<P> phases(const std::string& id) {
    std::lock_guard lock(mu);
    std::vector<P> out;
    for (const auto& s : seen)
      if (s.id == id) out.push_back(s.phase);
    return out;
  }
};

struct Runner {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  Recorder recorder;
  std::shared_ptr<SummaryJobs> jobs;
  explicit Runner(SteadyClock clock = {}) { jobs = *SummaryJobs::spawn(backend, recorder.observer(), std::move(clock)); }
  NotesStatus finish(const std::string& id) { return *jobs->wait_for(id, 10s); }
};

TEST(SummaryJobs, QueueOrderRefusalsAndFinalStatuses) {
  Runner r;
  ASSERT_TRUE(r.jobs->submit("a"));
  ASSERT_TRUE(r.backend->wait_started(1));
  ASSERT_TRUE(r.jobs->submit("b"));
  ASSERT_TRUE(r.jobs->submit("c"));
  const auto published = r.recorder.phases("a").size() + r.recorder.phases("b").size();
  EXPECT_FALSE(r.jobs->submit("a"));  // running
  EXPECT_FALSE(r.jobs->submit("b"));  // queued
  EXPECT_EQ(r.recorder.phases("a").size() + r.recorder.phases("b").size(), published);
  EXPECT_TRUE(r.jobs->is_busy("b"));

  EXPECT_TRUE(r.jobs->cancel("b"));
  EXPECT_EQ(r.jobs->status("b")->phase, P::notes_cancelled);
  EXPECT_FALSE(r.jobs->cancel("nobody"));
  EXPECT_FALSE(r.jobs->status("nobody"));

  r.backend->release("a");
  EXPECT_EQ(r.finish("a"), (NotesStatus{"a", P::notes_ready, 100, std::nullopt}));
  ASSERT_TRUE(r.backend->wait_started(2));
  r.backend->result = [](const std::string&) { return std::expected<void, NotesError>(std::unexpected(NotesError::cannot_start())); };
  r.backend->release("c");
  EXPECT_EQ(r.finish("c"),
            (NotesStatus{"c", P::notes_failed, 0, "the notes model couldn't start on this computer."}));
  EXPECT_EQ(r.backend->started, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(r.recorder.phases("a", 3), (std::vector<P>{P::notes_queued, P::summarizing, P::notes_ready}));
  EXPECT_EQ(r.jobs->statuses().size(), 3u);
  EXPECT_EQ(r.jobs->status("a")->to_json().dump(), R"({"id":"a","phase":"notes_ready","percent":100,"reason":null})");
}

TEST(SummaryJobs, ANewTranscriptMidNotesRestartsTheRunAndCancelStillWins) {
  Runner r;
  ASSERT_TRUE(r.jobs->submit("m"));
  ASSERT_TRUE(r.backend->wait_started(1));
  base::logging::ScopedCapture capture;
  EXPECT_TRUE(r.jobs->submit_new_transcript("m"));
  EXPECT_TRUE(capture.contains("summary: meeting m got a new transcript mid-notes — notes restart"));
  ASSERT_TRUE(r.backend->wait_started(2));  // the same meeting again, with a fresh token
  EXPECT_EQ(r.backend->started, (std::vector<std::string>{"m", "m"}));
  EXPECT_EQ(r.recorder.phases("m"),
            (std::vector<P>{P::notes_queued, P::summarizing, P::notes_queued, P::summarizing}));

  // A queued id is left alone by a new transcript.
  ASSERT_TRUE(r.jobs->submit("q"));
  EXPECT_TRUE(r.jobs->submit_new_transcript("q"));
  EXPECT_EQ(r.recorder.phases("q"), (std::vector<P>{P::notes_queued}));
  EXPECT_TRUE(r.jobs->cancel("q"));

  // Restart asked, then cancelled before the run has wound down: the run ends
  // cancelled and does not come back.
  r.backend->hold_past_cancel = true;
  EXPECT_TRUE(r.jobs->submit_new_transcript("m"));
  EXPECT_TRUE(r.jobs->cancel("m"));
  r.backend->release("m");
  EXPECT_EQ(r.finish("m").phase, P::notes_cancelled);
  EXPECT_EQ(r.jobs->status("m")->percent, 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.backend->started.size(), 2u);
  EXPECT_FALSE(r.jobs->is_busy("m"));
}

TEST(SummaryJobs, AReasonThatNeverClearsIsCappedAfterThirtyMinutes) {
  // Each reading of the clock moves it one minute on.
  std::atomic<int> minutes{0};
  const auto t0 = std::chrono::steady_clock::now();
  Runner r([&] { return t0 + std::chrono::minutes(minutes++); });
  std::atomic<int> asked{0};
  r.backend->reason = [&]() -> std::optional<std::string> {
    return ++asked <= 3 ? "transcription_running" : "dictation_pending";
  };
  base::logging::ScopedCapture capture;
  ASSERT_TRUE(r.jobs->submit("m"));
  ASSERT_TRUE(r.backend->wait_started(1));
  EXPECT_TRUE(capture.contains(
      "summary defer_cap meeting=m reason=dictation_pending waited_ms=1800000 — running anyway"));
  EXPECT_EQ(capture.count("summary deferred meeting=m reason=transcription_running"), 1);
  EXPECT_EQ(capture.count("summary deferred meeting=m reason=dictation_pending"), 1);
  r.backend->release("m");
  EXPECT_EQ(r.finish("m").phase, P::notes_ready);
}

TEST(SummaryJobs, DeferralEndsWhenTheReasonClearsOrTheJobIsCancelled) {
  Runner r;
  std::atomic<int> asked{0};
  r.backend->reason = [&]() -> std::optional<std::string> {
    if (++asked <= 2) return std::string("dictation_pending");
    return std::nullopt;
  };
  base::logging::ScopedCapture capture;
  ASSERT_TRUE(r.jobs->submit("a"));
  ASSERT_TRUE(r.backend->wait_started(1));
  EXPECT_TRUE(capture.contains("summary defer_end meeting=a ticks=2 waited_ms="));
  r.backend->release("a");
  r.finish("a");

  r.backend->reason = [] { return std::optional<std::string>("dictation_pending"); };
  ASSERT_TRUE(r.jobs->submit("b"));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(r.jobs->cancel("b"));
  EXPECT_EQ(r.finish("b").phase, P::notes_cancelled);
  EXPECT_EQ(r.recorder.phases("b", 2), (std::vector<P>{P::notes_queued, P::notes_cancelled}));
}

TEST(SummaryJobs, TheModelFetchReportsProgressAndItsFailures) {
  Runner r;
  r.backend->ready = false;
  r.backend->progress_steps = {0, 10, 10, 55};
  r.backend->fetch_result = std::unexpected(NotesError::http(503));
  ASSERT_TRUE(r.jobs->submit("m"));
  EXPECT_EQ(r.finish("m"), (NotesStatus{"m", P::notes_failed, 0, "Download failed (HTTP 503). Retry in a little while."}));
  {
    std::lock_guard lock(r.recorder.mu);
    std::vector<std::uint8_t> percents;
    for (const auto& s : r.recorder.seen)
      if (s.phase == P::preparing_notes) percents.push_back(s.percent);
    EXPECT_EQ(percents, (std::vector<std::uint8_t>{0, 10, 55}));
  }
  r.backend->fetch_result = std::unexpected(NotesError::cancelled());
  ASSERT_TRUE(r.jobs->submit("m"));
  EXPECT_EQ(r.finish("m").phase, P::notes_cancelled);
  EXPECT_TRUE(r.backend->started.empty());
}

TEST(SummaryJobs, AJobThatThrowsIsFailedAndTheWorkerGoesOn) {
  Runner r;
  r.backend->result = [](const std::string& id) -> std::expected<void, NotesError> {
    if (id == "bad") throw std::runtime_error("boom");
    return {};
  };
  base::logging::ScopedCapture capture;
  ASSERT_TRUE(r.jobs->submit("bad"));
  ASSERT_TRUE(r.jobs->submit("good"));
  r.backend->release("bad");
  r.backend->release("good");
  EXPECT_EQ(r.finish("bad"), (NotesStatus{"bad", P::notes_failed, 0, "internal error"}));
  EXPECT_EQ(r.finish("good").phase, P::notes_ready);
  EXPECT_TRUE(capture.contains("summary: the notes job for meeting bad panicked — marked failed"));
}

TEST(SummaryJobs, WaitForReturnsTheLastStatusAtTheDeadline) {
  Runner r;
  EXPECT_FALSE(r.jobs->wait_for("none", 10s));  // no job: at once
  ASSERT_TRUE(r.jobs->submit("m"));
  ASSERT_TRUE(r.backend->wait_started(1));
  EXPECT_EQ(r.jobs->wait_for("m", 30ms)->phase, P::summarizing);
  r.backend->release("m");
  EXPECT_EQ(r.finish("m").phase, P::notes_ready);
}

TEST(NotesErrorText, EveryKindHasItsSentence) {
  EXPECT_EQ(NotesError::offline().plain(),
            "Murmel couldn't reach the internet to get the notes model. Try again when online.");
  EXPECT_EQ(NotesError::no_space("disk says no").plain(), "disk says no");
  EXPECT_EQ(NotesError::checksum().plain(), "the notes model didn't download correctly. Retry to fetch it again.");
  EXPECT_EQ(NotesError::incomplete().plain(), "the notes model download didn't finish. Retry to try again.");
  EXPECT_EQ(NotesError::cancelled().plain(), "cancelled");
}

}  // namespace
}  // namespace meeting_notes
