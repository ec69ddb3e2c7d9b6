#include "meetings/segment_store.h"

#include <gtest/gtest.h>

#include "meetings/pipeline_rig.h"

namespace meetings::meeting_pipeline {
namespace {

using test::Rig;
using transcription::asr_engine::TimedKind;
using transcription::asr_engine::TimedSpan;
using transcription::long_audio::ChunkOutcome;
using transcription::long_audio::ChunkStatus;

ChunkOutcome chunk(double start, double end, TimedKind kind, std::vector<TimedSpan> spans, std::string text = "") {
  ChunkOutcome c;
  c.content_start = start;
  c.audio_start = std::max(0.0, start - 2);
  c.content_end = end;
  c.timestamp_kind = kind;
  c.spans = std::move(spans);
  c.text = std::move(text);
  return c;
}

TEST(ChunkSegment, KeepsTheWordsThatStartInTheWindowsOwnContent) {
  struct Case {
    const char* name;
    ChunkOutcome outcome;
    std::optional<storage::meetings::NewMeetingSegment> segment;
  };
  auto failed = chunk(30, 60, TimedKind::None, {}, "words");
  failed.status = ChunkStatus::AsrFailed;
  const std::vector<Case> cases = {
      {"words in the content",
       chunk(30, 60, TimedKind::Word, {{28.5, 29.0, "lead"}, {30.2, 30.5, " hello "}, {31, 31.4, "world"}}),
       storage::meetings::NewMeetingSegment{30.2, 31.4, "hello world", std::nullopt, 1}},
      {"a word a rounding error early is kept", chunk(30, 60, TimedKind::Segment, {{29.9999995, 31, "early"}}),
       storage::meetings::NewMeetingSegment{29.9999995, 31, "early", std::nullopt, 1}},
      {"every word in the overlap", chunk(30, 60, TimedKind::Word, {{28.0, 28.5, "a"}, {29.9, 30.1, "b"}}),
       std::nullopt},
      {"a word starting at the content end belongs to the next window",
       chunk(30, 60, TimedKind::Word, {{59, 59.5, "last"}, {60, 60.4, "next"}}),
       storage::meetings::NewMeetingSegment{59, 59.5, "last", std::nullopt, 1}},
      {"untimed text", chunk(30, 60, TimedKind::None, {}, "  spoken \n  words\t"),
       storage::meetings::NewMeetingSegment{30, 60, "spoken words", std::nullopt, 1}},
      {"token timing reads the text", chunk(30, 60, TimedKind::Token, {{31, 31.2, "x"}}, "the text"),
       storage::meetings::NewMeetingSegment{30, 60, "the text", std::nullopt, 1}},
      {"timed without spans reads the text", chunk(30, 60, TimedKind::Word, {}, "fallback"),
       storage::meetings::NewMeetingSegment{30, 60, "fallback", std::nullopt, 1}},
      {"white space only", chunk(30, 60, TimedKind::None, {}, " \t\n "), std::nullopt},
      {"a span ending before it starts", chunk(30, 60, TimedKind::Segment, {{40, 39, "odd"}}),
       storage::meetings::NewMeetingSegment{40, 40, "odd", std::nullopt, 1}},
      {"a failed window", failed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = chunk_segment(c.outcome, 1);
    ASSERT_EQ(got.has_value(), c.segment.has_value());
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->start_seconds, c.segment->start_seconds);
    EXPECT_DOUBLE_EQ(got->end_seconds, c.segment->end_seconds);
    EXPECT_EQ(got->text, c.segment->text);
    EXPECT_EQ(got->confidence, std::nullopt);
    EXPECT_EQ(got->track, 1);
  }
}

TEST(SegmentWritingStore, StoresTheSegmentThenTheLedgerThenReportsProgressOverAllTracks) {
  Rig rig;
  const auto id = rig.meeting(1000, std::nullopt, std::nullopt);
  auto deps = rig.deps();
  // The second of two 600 s tracks; the meeting lasted 1000 s.
  SegmentWritingStore store(deps, id, 1, 600, 1200, 1000);
  const auto key = ledger_key(id, 1);
  ASSERT_TRUE(store.record_chunk(key, chunk(270, 300, TimedKind::Word, {{280, 281, "halfway"}})));
  ASSERT_EQ(rig.segments(id).size(), 1u);
  EXPECT_EQ(rig.segments(id)[0].track, 1);
  EXPECT_DOUBLE_EQ(store.load(key)->processed_through_seconds, 300);
  EXPECT_EQ(rig.seen().back(), (MeetingProgressEvent{id, "transcribing", 75, 750, 1000, std::nullopt}));
  EXPECT_DOUBLE_EQ(rig.row(id).processed_through_seconds, 750);

  // A failed window stores nothing, yet is recorded and moves the progress.
  auto failed = chunk(300, 330, TimedKind::None, {}, "");
  failed.index = 1;
  failed.status = ChunkStatus::AsrFailed;
  ASSERT_TRUE(store.record_chunk(key, failed));
  EXPECT_EQ(rig.segments(id).size(), 1u);
  EXPECT_EQ(store.load(key)->chunks.size(), 2u);
  EXPECT_EQ(rig.seen().back().percent, 77);

  store.record_timing(key, {0, 30, 400, transcription::long_audio::BoundaryKind::FixedClock, ChunkStatus::Done});
  store.record_timing(key, {1, 30, 250, transcription::long_audio::BoundaryKind::Edge, ChunkStatus::AsrFailed});
  EXPECT_EQ(store.decode_ms(), 650u);
}

TEST(SegmentWritingStore, WithNothingToMeasureAgainstTheShareIsWholeButNeverDone) {
  Rig rig;
  const auto id = rig.meeting(0, std::nullopt, std::nullopt);
  auto deps = rig.deps();
  SegmentWritingStore store(deps, id, 0, 0, 0, 0);
  ASSERT_TRUE(store.record_chunk(ledger_key(id, 0), chunk(0, 5, TimedKind::None, {}, "hi")));
  EXPECT_EQ(rig.seen().back().percent, 99);
}

TEST(SegmentWritingStore, ASegmentThatCannotBeStoredIsNotRecorded) {
  Rig rig;
  const auto id = rig.meeting(60, std::nullopt, std::nullopt);
  auto deps = rig.deps();
  SegmentWritingStore store(deps, id, 0, 0, 60, 60);
  ASSERT_TRUE(storage::db::testing::exec_on(*rig.database, "DROP TABLE meeting_segments"));
  EXPECT_FALSE(store.record_chunk(ledger_key(id, 0), chunk(0, 30, TimedKind::None, {}, "lost?")));
  EXPECT_TRUE(store.load(ledger_key(id, 0))->chunks.empty());  // decoded again next run
  EXPECT_TRUE(rig.seen().empty());
}

}  // namespace
}  // namespace meetings::meeting_pipeline
