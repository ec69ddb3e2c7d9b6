#include "transcription/transcribe_progress.h"

#include <gtest/gtest.h>

#include "tests/testkit/recording_emitter.h"

namespace transcription::transcribe_progress {
namespace {

struct CollectingSink : ProgressSink {
  void progress(const TranscribeProgress& p) override { seen.push_back(p); }
  std::vector<TranscribeProgress> seen;
};

TEST(TakeProgress, CountsWordsAcrossWindowsAndStopsAtThePlan) {
  CollectingSink sink;
  TakeProgress p(sink);
  p.chunk_done("before any plan");  // ignored
  p.planned(3);
  p.chunk_done("  one\ttwo\n\nthree  ");
  p.planned(10);  // a second plan changes nothing
  p.chunk_done("");
  p.chunk_done("four");
  p.chunk_done("beyond the plan");  // ignored
  EXPECT_EQ(sink.seen, (std::vector<TranscribeProgress>{{1, 3, 3}, {2, 3, 3}, {3, 3, 4}}));
}

TEST(TakeProgress, SingleWindowTakeSendsNothing) {
  CollectingSink sink;
  TakeProgress p(sink);
  p.planned(1);
  p.chunk_done("hello there");
  EXPECT_TRUE(sink.seen.empty());
}

TEST(TakeProgress, PlanAboveTheCounterRangeSaturates) {
  CollectingSink sink;
  TakeProgress p(sink);
  p.planned(std::uint64_t{1} << 40);
  p.chunk_done("a");
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].of, 4294967295u);
}

TEST(AppProgress, EmitsTheEventWithSnakeCaseKeys) {
  testkit::events::RecordingEmitter emitter;
  AppProgress sink(emitter);
  sink.progress({2, 5, 40});
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "transcribe_progress");
  EXPECT_EQ(events[0].second.dump(), R"({"chunk":2,"of":5,"words_so_far":40})");
}

TEST(NoObserver, NeverAsksForThePrefix) {
  NoObserver o;
  EXPECT_FALSE(o.wants_prefix());
}

}  // namespace
}  // namespace transcription::transcribe_progress
