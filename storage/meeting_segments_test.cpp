#include "storage/meeting_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/meetings_store.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using meetings::NewMeetingSegment;

class MeetingSegmentsTest : public ::testing::Test {
 protected:
  std::string meeting() {
    auto m = create_meeting_with_kind(*db_, "Sync", "manual", meetings::MeetingKind::virtual_);
    EXPECT_TRUE(m.has_value()) << m.error();
    return m->id;
  }
  std::vector<meetings::MeetingSegment> read(const std::string& id, bool echo) {
    auto s = segments_with_echo_flag(*db_, id, echo);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(std::vector<meetings::MeetingSegment>{});
  }
  static std::vector<std::string> texts(const std::vector<meetings::MeetingSegment>& segs) {
    std::vector<std::string> out;
    for (const auto& s : segs) out.push_back(s.text);
    return out;
  }

  testkit::TempDir dir_;
  std::shared_ptr<Database> db_ = testing::open_ok(dir_ / "tamrel_zuzez.db");
};

TEST_F(MeetingSegmentsTest, AppendIsOneBatchWithOneTime) {
  const auto id = meeting();
  EXPECT_EQ(append_meeting_segments(*db_, id, {}).value(), 0);
  const std::vector<NewMeetingSegment> segs = {
      {0, 1, "one", 0.5, 0}, {1, 2, "two", std::nullopt, 0}, {2, 3, "", std::nullopt, 1}};
  EXPECT_EQ(append_meeting_segments(*db_, id, segs).value(), 3);
  const auto back = read(id, false);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(texts(back), (std::vector<std::string>{"one", "two", ""}));
  EXPECT_EQ(back[0].confidence, 0.5);
  EXPECT_FALSE(back[1].confidence.has_value());
  EXPECT_EQ(back[2].track, 1);
  EXPECT_FALSE(back[0].cluster_index.has_value());
  EXPECT_EQ(back[0].created_at, back[2].created_at);
  EXPECT_NE(back[0].id, back[1].id);
}

TEST_F(MeetingSegmentsTest, AppendForAnUnknownMeetingLeavesNothing) {
  auto r = append_meeting_segments(*db_, "no-such-meeting", std::vector<NewMeetingSegment>{{0, 1, "x", {}, 0}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error();
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM meeting_segments"), 0);
}

TEST_F(MeetingSegmentsTest, DeletingFromAResumePointTakesStartsARoundingErrorBelowIt) {
  const auto id = meeting();
  ASSERT_TRUE(append_meeting_segments(*db_, id,
                                      std::vector<NewMeetingSegment>{{10.0, 40, "kept", {}, 0},
                                                                     {29.9999995, 31, "rounded", {}, 0},
                                                                     {30.0, 32, "at point", {}, 0},
                                                                     {30.0, 32, "other track", {}, 1}})
                  .has_value());
  EXPECT_EQ(delete_meeting_segments_from(*db_, id, 0, 30).value(), 2);
  EXPECT_EQ(texts(read(id, false)), (std::vector<std::string>{"kept", "other track"}));
  // From below zero: the whole track.
  EXPECT_EQ(delete_meeting_segments_from(*db_, id, 0, -5).value(), 1);
  EXPECT_EQ(texts(read(id, false)), std::vector<std::string>{"other track"});
}

TEST_F(MeetingSegmentsTest, TranscriptOrderIsStartThenMicrophoneFirst) {
  const auto id = meeting();
  ASSERT_TRUE(append_meeting_segments(*db_, id,
                                      std::vector<NewMeetingSegment>{{5, 6, "system", {}, 1},
                                                                     {5, 6, "mic", {}, 0},
                                                                     {1, 2, "first", {}, 1}})
                  .has_value());
  EXPECT_EQ(texts(read(id, false)), (std::vector<std::string>{"first", "mic", "system"}));
}

TEST_F(MeetingSegmentsTest, SplitKeepsBothHalvesWithTheSameSpan) {
  const auto id = meeting();
  ASSERT_TRUE(
      append_meeting_segments(*db_, id, std::vector<NewMeetingSegment>{{3.5, 7.25, "yes right we ship", 0.8, 0}})
          .has_value());
  const auto original = read(id, false).at(0);
  auto echo_id = split_segment_echo(*db_, id, original.id, "yes right", "we ship");
  ASSERT_TRUE(echo_id.has_value()) << echo_id.error();

  const auto kept = read(id, false), echo = read(id, true);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(kept[0].id, original.id);
  EXPECT_EQ(kept[0].text, "yes right");
  EXPECT_EQ(echo[0].id, *echo_id);
  EXPECT_EQ(echo[0].text, "we ship");
  for (const auto& s : {kept[0], echo[0]}) {
    EXPECT_EQ(s.start_seconds, 3.5);
    EXPECT_EQ(s.end_seconds, 7.25);
    EXPECT_EQ(s.confidence, 0.8);
    EXPECT_EQ(s.created_at, original.created_at);
  }
  // Both halves still count for the meeting.
  EXPECT_EQ(get_meeting(*db_, id).value()->segment_count, 2);
}

TEST_F(MeetingSegmentsTest, SplitOfASegmentOfAnotherMeetingChangesNothing) {
  const auto a = meeting(), b = meeting();
  ASSERT_TRUE(append_meeting_segments(*db_, a, std::vector<NewMeetingSegment>{{0, 1, "words", {}, 0}}).has_value());
  const auto seg = read(a, false).at(0);
  auto r = split_segment_echo(*db_, b, seg.id, "w", "ords");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no segment " + seg.id + " in meeting " + b);
  EXPECT_EQ(texts(read(a, false)), std::vector<std::string>{"words"});
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM meeting_segments"), 1);
}

TEST_F(MeetingSegmentsTest, MarkingTakesASegmentOutOfTheTranscript) {
  const auto a = meeting(), b = meeting();
  ASSERT_TRUE(append_meeting_segments(*db_, a, std::vector<NewMeetingSegment>{{0, 1, "echo", {}, 0}}).has_value());
  const auto seg = read(a, false).at(0);
  EXPECT_FALSE(mark_segment_suppressed_as_echo(*db_, b, seg.id).value());  // another meeting's segment
  EXPECT_FALSE(mark_segment_suppressed_as_echo(*db_, a, "unknown").value());
  EXPECT_TRUE(mark_segment_suppressed_as_echo(*db_, a, seg.id).value());
  EXPECT_TRUE(mark_segment_suppressed_as_echo(*db_, a, seg.id).value());  // again: still one row
  EXPECT_TRUE(read(a, false).empty());
  EXPECT_EQ(texts(read(a, true)), std::vector<std::string>{"echo"});
}

TEST_F(MeetingSegmentsTest, AValueOfTheWrongTypeFailsTheRead) {
  const auto id = meeting();
  ASSERT_TRUE(testing::exec_on(*db_,
                               "INSERT INTO meeting_segments (id, meeting_id, start_seconds, end_seconds, text, "
                               "confidence, created_at) VALUES ('s', ?1, 0, 1, 'x', 'high', 'now')",
                               id)
                  .has_value());
  auto r = segments_with_echo_flag(*db_, id, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Invalid column type Text at index: 5, name: confidence");
}

}  // namespace
}  // namespace storage::db
