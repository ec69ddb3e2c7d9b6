#include "storage/meeting_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using meetings::NotetakerSetup;
using meetings::SetupVerdict;
using namespace std::chrono_literals;

class MeetingSetupTest : public ::testing::Test {
 protected:
  void run(const std::string& sql) {
    auto r = testing::exec_on(*db_, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
  }
  void add_meeting(const std::string& id, Instant started, const std::string& state = "complete",
                   double seconds = 60, bool audio = false) {
    auto r = testing::exec_on(*db_,
                              "INSERT INTO meetings (id, started_at, created_at, state, duration_seconds, "
                              "mic_wav_path) VALUES (?1, ?2, ?2, ?3, ?4, ?5)",
                              id, format_dt(started), state, seconds,
                              audio ? std::optional<std::string>("/m/" + id + ".t0.wav") : std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  void add_dictation(Instant at) {
    auto r = testing::exec_on(*db_, "INSERT INTO transcripts (id, text, created_at) VALUES (?1, 'hi', ?2)",
                              format_dt(at), format_dt(at));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  meetings::MeetingStats stats() {
    auto s = meeting_stats(*db_);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(meetings::MeetingStats{});
  }

  testkit::TempDir dir_;
  std::shared_ptr<Database> db_ = testing::open_ok(dir_ / "tamrel_zuzez.db");
};

TEST_F(MeetingSetupTest, NotetakerSetupIsStoredAsAllFourFlags) {
  EXPECT_EQ(notetaker_setup(*db_), NotetakerSetup{});
  auto back = set_notetaker_setup(*db_, NotetakerSetup{.calendar = true});
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, NotetakerSetup{.calendar = true});
  EXPECT_EQ(db_->setting_get(kNotetakerSetupKey), R"({"tour":false,"calendar":true,"import":false,"dismissed":false})");
  ASSERT_TRUE(db_->setting_set(kNotetakerSetupKey, R"({"tour":true,"tour":false})").has_value());
  EXPECT_EQ(notetaker_setup(*db_), NotetakerSetup{});
}

TEST_F(MeetingSetupTest, ConsentKeepsTheFirstAcknowledgement) {
  EXPECT_TRUE(meeting_consent(*db_).should_show);
  auto first = acknowledge_meeting_consent(*db_);
  ASSERT_TRUE(first.has_value()) << first.error();
  std::this_thread::sleep_for(2ms);
  auto second = acknowledge_meeting_consent(*db_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->should_show);
  EXPECT_FALSE(second->blocks_recording);
  ASSERT_TRUE(first->acknowledged_at.has_value());
  EXPECT_EQ(second->acknowledged_at, first->acknowledged_at);
  EXPECT_EQ(to_json(*second).dump(),
            R"({"shouldShow":false,"acknowledgedAt":")" + *first->acknowledged_at + R"(","blocksRecording":false})");
}

TEST_F(MeetingSetupTest, EachSystemAudioRunReplacesTheLast) {
  auto denied = record_system_audio_setup(*db_, SetupVerdict::looks_denied);
  ASSERT_TRUE(denied.has_value()) << denied.error();
  EXPECT_EQ(denied->verdict, SetupVerdict::looks_denied);
  EXPECT_TRUE(denied->has_run);
  const auto stored = db_->setting_get(kSystemAudioSetupKey).value();
  EXPECT_EQ(stored, "looks_denied " + denied->last_run_at.value());
  EXPECT_TRUE(parse_rfc3339(*denied->last_run_at).has_value());
  EXPECT_EQ(record_system_audio_setup(*db_, SetupVerdict::granted)->verdict, SetupVerdict::granted);
  EXPECT_TRUE(db_->setting_get(kSystemAudioSetupKey)->starts_with("granted "));
}

TEST_F(MeetingSetupTest, DenialStreakReadingTable) {
  EXPECT_EQ(system_audio_denial_streak(*db_), 0u);
  struct Case {
    const char* stored;
    std::uint32_t want;
  };
  for (const Case& c : {Case{" 3 ", 3}, Case{"+3", 3}, Case{"-3", 0}, Case{"3a", 0}, Case{"", 0}, Case{"+", 0},
                        Case{"4294967295", 4294967295u}, Case{"4294967296", 0}, Case{"0x10", 0}}) {
    ASSERT_TRUE(db_->setting_set(kDenialStreakKey, c.stored).has_value());
    EXPECT_EQ(system_audio_denial_streak(*db_), c.want) << '"' << c.stored << '"';
  }
  ASSERT_TRUE(set_system_audio_denial_streak(*db_, 12).has_value());
  EXPECT_EQ(db_->setting_get(kDenialStreakKey), "12");
}

TEST_F(MeetingSetupTest, StatisticsOfNoMeetings) {
  add_dictation(std::chrono::system_clock::now());
  const auto s = stats();
  EXPECT_EQ(to_json(s).dump(),
            R"({"totalMeetings":0,"meetingsLast7":0,"totalSeconds":0.0,"completeMeetings":0,"partialMeetings":0,)"
            R"("failedMeetings":0,"segmentsIndexed":0,"firstMeetingAt":null,"daysToFirstMeeting":null,)"
            R"("lastMeetingAt":null,"meetingsWithAudio":0,"audioRetentionDays":7})");
}

TEST_F(MeetingSetupTest, StatisticsCountStatesAudioTheLastWeekAndEchoSegments) {
  const auto now = std::chrono::system_clock::now();
  add_meeting("recent", now - (6 * 24h + 23h), "complete", 30.5, true);
  add_meeting("old", now - (7 * 24h + 1min), "partial", 10);
  add_meeting("broken", now - 30 * 24h, "failed", 0);
  ASSERT_TRUE(append_meeting_segments(*db_, "recent",
                                      std::vector<meetings::NewMeetingSegment>{{0, 1, "a", {}, 0}, {1, 2, "b", {}, 0}})
                  .has_value());
  const auto seg = segments_with_echo_flag(*db_, "recent", false).value().at(0);
  ASSERT_TRUE(mark_segment_suppressed_as_echo(*db_, "recent", seg.id).value());

  const auto s = stats();
  EXPECT_EQ(s.total_meetings, 3);
  EXPECT_EQ(s.meetings_last7, 1);
  EXPECT_DOUBLE_EQ(s.total_seconds, 40.5);
  EXPECT_EQ(s.complete_meetings, 1);
  EXPECT_EQ(s.partial_meetings, 1);
  EXPECT_EQ(s.failed_meetings, 1);
  EXPECT_EQ(s.segments_indexed, 2);
  EXPECT_EQ(s.meetings_with_audio, 1);
  EXPECT_EQ(s.first_meeting_at, parse_rfc3339(format_dt(now - 30 * 24h)));
  EXPECT_EQ(s.last_meeting_at, parse_rfc3339(format_dt(now - (6 * 24h + 23h))));
  EXPECT_FALSE(s.days_to_first_meeting.has_value());  // no dictations
}

TEST_F(MeetingSetupTest, DaysToFirstMeetingCountLocalCalendarDays) {
  testing::ScopedTz tz("UTC-2");  // two hours east of UTC
  // First dictation late on 1 March local time; first meeting early on 4 March local.
  add_dictation(*parse_rfc3339("2025-03-01T21:30:00+00:00"));  // 23:30 local, 1 March
  add_meeting("m", *parse_rfc3339("2025-03-03T22:30:00+00:00"));  // 00:30 local, 4 March
  EXPECT_EQ(stats().days_to_first_meeting, 3);

  run("DELETE FROM meetings");
  add_meeting("early", *parse_rfc3339("2025-02-01T10:00:00+00:00"));
  EXPECT_EQ(stats().days_to_first_meeting, 0);
}

}  // namespace
}  // namespace storage::db
