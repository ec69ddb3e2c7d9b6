#include "storage/insights.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/logging.h"
#include "storage/history.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using namespace std::chrono_literals;

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i ? " word" : "word";
  return s;
}

class InsightsTest : public ::testing::Test {
 protected:
  void dictate(const std::string& text, double speech_seconds, std::int64_t pipeline_ms,
               std::optional<std::string> app = std::nullopt, Instant at = std::chrono::system_clock::now()) {
    auto e = insert_transcript_for_take(*db_,
                                        {.text = text,
                                         .backend = "native",
                                         .pipeline_ms = pipeline_ms,
                                         .source_app = std::move(app),
                                         .created_at = at,
                                         .asr_seconds = 0.5,
                                         .speech_seconds = speech_seconds},
                                        std::nullopt);
    ASSERT_TRUE(e.has_value()) << e.error();
  }
  Insights read() {
    auto i = insights(*db_);
    EXPECT_TRUE(i.has_value()) << i.error();
    return i.value_or(Insights{});
  }

  testkit::TempDir dir_;
  std::shared_ptr<Database> db_ = testing::open_ok(dir_ / "tamrel_zuzez.db");
};

TEST_F(InsightsTest, SpeakingRateCountsNoDictationFasterThan400Wpm) {
  dictate(words(100), 10, 100);
  auto in = read();
  EXPECT_DOUBLE_EQ(in.avg_wpm, 400);
  EXPECT_DOUBLE_EQ(in.speech_seconds_total, 10);
  EXPECT_EQ(in.wpm_sample_sessions, 1);
  dictate(words(100), 60, 100);  // 100 + 100 words over 15 + 60 s
  EXPECT_DOUBLE_EQ(read().avg_wpm, 160);
}

TEST_F(InsightsTest, SpeakingRateNeedsMoreThanHalfASecond) {
  dictate("one", 0.04, 10);  // below the sample's floor
  dictate("two", 0.3, 10);   // 0.3 s clamped: too short to tell a rate
  const auto in = read();
  EXPECT_EQ(in.avg_wpm, 0);
  EXPECT_EQ(in.wpm_sample_sessions, 1);
}

TEST(Percentiles, RoundHalfAwayFromZero) {
  const std::vector<std::int64_t> four = {10, 20, 30, 40};
  EXPECT_EQ(percentile(four, 0.5), 30);   // rank 1.5 -> 2
  EXPECT_EQ(percentile(four, 0.95), 40);  // rank 2.85 -> 3
  EXPECT_EQ(percentile({7}, 0.5), 7);
  EXPECT_EQ(percentile({7}, 0.95), 7);
  EXPECT_EQ(percentile({}, 0.5), 0);
}

TEST_F(InsightsTest, DashboardTotalsTodayLatencyAndApps) {
  for (std::int64_t ms : {40, 10, 30, 20}) dictate("hello there", 1, ms, "Mail");
  dictate("no pipeline time", 1, 0, "  ");
  for (int i = 0; i < 9; ++i) dictate(words(i + 1), 1, 5, "App" + std::to_string(i));
  const auto in = read();
  EXPECT_EQ(in.total_sessions, 14);
  EXPECT_EQ(in.sessions_today, 14);
  EXPECT_EQ(in.total_words, in.words_today);
  // Thirteen times above 0: nine of 5 ms, then 10, 20, 30, 40; ranks 6 and 11.4 -> 11.
  EXPECT_EQ(in.p50_pipeline_ms, 5);
  EXPECT_EQ(in.p95_pipeline_ms, 30);
  EXPECT_DOUBLE_EQ(in.avg_asr_seconds, 0.5);
  ASSERT_EQ(in.top_apps.size(), 8u);
  EXPECT_EQ(in.top_apps[0], (AppCount{"App8", 9, 1}));
  ASSERT_EQ(in.words_last7.size(), 7u);
  EXPECT_EQ(in.words_last7.back().sessions, 14);
  EXPECT_EQ(in.streak_days, 1);
  EXPECT_EQ(in.meetings.audio_retention_days, 7);

  const auto j = to_json(in);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"totalWords", "totalSessions", "wordsToday", "sessionsToday", "avgWpm",
                                            "streakDays", "longestStreak", "wordsLast7", "topApps", "avgAsrSeconds",
                                            "p50PipelineMs", "p95PipelineMs", "speechSecondsTotal",
                                            "wpmSampleSessions", "meetings"}));
}

TEST_F(InsightsTest, BlankApplicationsCountAsUnknown) {
  dictate("a b", 1, 1);
  dictate("c", 1, 1, "   ");
  const auto in = read();
  ASSERT_EQ(in.top_apps.size(), 1u);
  EXPECT_EQ(in.top_apps[0], (AppCount{"Unknown", 3, 2}));
}

TEST_F(InsightsTest, UnreadableMeetingStatisticsGiveAZeroRecord) {
  dictate("hello", 1, 1);
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TABLE meeting_segments").has_value());
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TABLE meetings").has_value());
  base::logging::ScopedCapture log;
  const auto in = read();
  EXPECT_EQ(in.total_sessions, 1);
  EXPECT_EQ(in.meetings.total_meetings, 0);
  EXPECT_EQ(in.meetings.audio_retention_days, 7);
  EXPECT_TRUE(log.contains("meeting stats unavailable: "));
}

TEST(Streaks, CurrentStreakLastsUntilADayPassesWithout) {
  const LocalDate today{2025, 3, 10};
  using Days = std::vector<std::string>;
  struct Case {
    Days days;
    std::int64_t current, longest;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{"2025-03-10", "2025-03-09", "2025-03-08"}, 3, 3},
      {{"2025-03-09", "2025-03-08"}, 2, 2},
      {{"2025-03-07"}, 0, 1},
      {{"2025-03-10", "2025-02-01", "2025-02-02", "2025-02-03", "2025-02-04", "junk", "2025-02-30"}, 1, 4},
      {{"2025-02-28", "2025-03-01", "2025-03-09", "2025-03-10"}, 2, 2},
  };
  for (const auto& c : cases) {
    const auto [current, longest] = compute_streaks(c.days, today);
    EXPECT_EQ(current, c.current) << c.days.size();
    EXPECT_EQ(longest, c.longest) << c.days.size();
  }
}

TEST_F(InsightsTest, MonthlySeriesCountsBackAcrossTheYear) {
  testing::ScopedTz tz("UTC0");
  const auto now = std::chrono::system_clock::now();
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  dictate("a b c", 1, 1, std::nullopt, now);
  auto r = monthly_series(*db_, 14);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 14u);
  EXPECT_EQ(r->back().date, fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())));
  EXPECT_EQ(r->back().words, 3);
  // Thirteen months back is the same month of the year before, minus one.
  const auto first = std::chrono::year_month{ymd.year(), ymd.month()} - std::chrono::months(13);
  EXPECT_EQ(r->front().date,
            fmt::format("{:04}-{:02}", static_cast<int>(first.year()), static_cast<unsigned>(first.month())));
  EXPECT_EQ(monthly_series(*db_, 0)->size(), 1u);
  EXPECT_EQ(monthly_series(*db_, 100000)->size(), 240u);
}

}  // namespace
}  // namespace storage::db
