#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <tuple>

#include "storage/db.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

// UTC-3, with summer time (UTC-2) from local midnight of the first Sunday of November
// (2023-11-05 has no midnight) to 01:00 of the third Sunday of February (2024-02-18
// has two).
constexpr const char* kZone = "STD3DST,M11.1.0/0,M2.3.0/1";

struct Day {
  std::int64_t words, sessions, asr_ms, speech_ms, pipeline_ms;
  friend bool operator==(const Day&, const Day&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Day& d) {
    return os << fmt::format("{{words {} sessions {} asr {} speech {} pipeline {}}}", d.words, d.sessions, d.asr_ms,
                             d.speech_ms, d.pipeline_ms);
  }
};

class DailyStatsTest : public ::testing::Test {
 protected:
  void add(const std::string& created_at, int words, double asr = 0, double speech = 0, std::int64_t pipeline = 0) {
    auto r = testing::exec_on(*db_,
                              "INSERT INTO transcripts (id, text, word_count, asr_seconds, speech_seconds, "
                              "pipeline_ms, created_at) VALUES (?1, 'x', ?2, ?3, ?4, ?5, ?6)",
                              fmt::format("t{}", next_id_++), words, asr, speech, pipeline, created_at);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  std::map<std::string, Day> days() {
    auto r = db_->with_conn([](Connection& c) -> std::expected<std::map<std::string, Day>, std::string> {
      std::map<std::string, Day> out;
      auto st = c.prepare("SELECT day, words, sessions, asr_ms, speech_ms, pipeline_ms FROM daily_stats");
      if (!st) return std::unexpected(st.error());
      while (st->step().value_or(false))
        out[st->text(0)] = Day{st->int64(1), st->int64(2), st->int64(3), st->int64(4), st->int64(5)};
      return out;
    });
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::map<std::string, Day>{});
  }

  static Instant at(const char* text) { return parse_rfc3339(text).value(); }

  testing::ScopedTz tz_{kZone};
  std::shared_ptr<Database> db_ = testing::open_memory();
  int next_id_ = 0;
};

TEST_F(DailyStatsTest, FullRebuildSumsByLocalDate) {
  add("2024-05-02T02:30:00+00:00", 10, 1.0625, 2.0, 100);  // 23:30 local on May 1
  add("2024-05-01T12:00:00+00:00", 5, 0.5, 0.04, -5);      // too little speech; negative pipeline
  add("2024-05-02T03:00:00+00:00", 7, 0.0004, 0.06, 1);    // local midnight of May 2
  add("not a time", 1);                                    // counts for today
  ASSERT_TRUE(db_->recompute_daily_stats().has_value());

  auto d = days();
  EXPECT_EQ(d["2024-05-01"], (Day{15, 2, 1063 + 500, 2000, 100}));
  EXPECT_EQ(d["2024-05-02"], (Day{7, 1, 0, 60, 1}));
  EXPECT_EQ(d[date_text(local_date(std::chrono::system_clock::now()))].sessions, 1);
  EXPECT_EQ(db_->total_words(), 23);
}

TEST_F(DailyStatsTest, OneDayRebuildTouchesOnlyThatDay) {
  add("2024-05-01T12:00:00+00:00", 5);
  add("2024-05-03T12:00:00+00:00", 3);
  ASSERT_TRUE(db_->recompute_daily_stats().has_value());
  add("2024-05-02T02:30:00.250+00:00", 10);  // May 1, 23:30 local
  add("2024-05-03T13:00:00+00:00", 4);        // May 3: not rebuilt below

  ASSERT_TRUE(db_->recompute_daily_stats_for(at("2024-05-02T02:30:00.250Z")).has_value());
  auto d = days();
  EXPECT_EQ(d["2024-05-01"].words, 15);
  EXPECT_EQ(d["2024-05-01"].sessions, 2);
  EXPECT_EQ(d["2024-05-03"].words, 3);  // stale until its own rebuild

  // deleting the only transcript of a day removes the day's row
  ASSERT_TRUE(testing::exec_on(*db_, "DELETE FROM transcripts WHERE created_at LIKE '2024-05-03%'").has_value());
  ASSERT_TRUE(db_->recompute_daily_stats_for(at("2024-05-03T12:00:00Z")).has_value());
  EXPECT_FALSE(days().contains("2024-05-03"));
}

TEST_F(DailyStatsTest, DaysAroundClockChanges) {
  // Feb 18: local midnight happens twice; the day starts at the first one (02:00Z).
  add("2024-02-18T01:30:00+00:00", 1);  // Feb 17, 23:30 local (summer time)
  add("2024-02-18T02:30:00+00:00", 2);  // Feb 18, 00:30 local (summer time)
  add("2024-02-18T03:30:00+00:00", 4);  // Feb 18, 00:30 local again (standard time)
  ASSERT_TRUE(db_->recompute_daily_stats_for(at("2024-02-18T02:30:00Z")).has_value());
  auto d = days();
  EXPECT_EQ(d["2024-02-18"].words, 6);
  EXPECT_FALSE(d.contains("2024-02-17"));

  // Nov 5 has no midnight: the one-day bounds cannot be told, so everything is rebuilt.
  add("2023-11-05T15:00:00+00:00", 8);
  ASSERT_TRUE(db_->recompute_daily_stats_for(at("2023-11-05T15:00:00Z")).has_value());
  d = days();
  EXPECT_EQ(d["2023-11-05"].words, 8);
  EXPECT_EQ(d["2024-02-17"].words, 1);  // brought in by the full rebuild

  // Nov 4 ends at the missing midnight: the same fallback, still by local date.
  add("2023-11-05T02:30:00+00:00", 16);  // Nov 4, 23:30 local
  ASSERT_TRUE(db_->recompute_daily_stats_for(at("2023-11-05T02:30:00Z")).has_value());
  EXPECT_EQ(days()["2023-11-04"].words, 16);
}

TEST_F(DailyStatsTest, FailedRebuildKeepsTheOldRows) {
  add("2024-05-01T12:00:00+00:00", 5);
  ASSERT_TRUE(db_->recompute_daily_stats().has_value());
  // a row that cannot be written fails the rebuild inside its transaction
  ASSERT_TRUE(testing::exec_on(*db_, "CREATE TRIGGER refuse BEFORE INSERT ON daily_stats BEGIN "
                                     "SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  add("2024-05-01T13:00:00+00:00", 1);
  EXPECT_EQ(db_->recompute_daily_stats().error(), "refused");
  EXPECT_EQ(db_->recompute_daily_stats_for(at("2024-05-01T12:00:00Z")).error(), "refused");
  EXPECT_EQ(days()["2024-05-01"].words, 5);
}

// The local date `back` days before today, as the series writes it.
std::string local_day(int back) {
  using namespace std::chrono;
  const LocalDate t = local_date(system_clock::now());
  const year_month_day d{sys_days{year{t.year} / month{t.month} / day{t.day}} - days{back}};
  return date_text({static_cast<int>(d.year()), static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())});
}

TEST_F(DailyStatsTest, DailySeriesLengthIsClampedAndEndsToday) {
  const struct {
    std::int64_t days;
    std::size_t entries;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {std::numeric_limits<std::int64_t>::min(), 1}, {7, 7},
               {3660, 3660}, {10000, 3660}, {std::numeric_limits<std::int64_t>::max(), 3660}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    auto s = db_->daily_series(c.days);
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_EQ(s->size(), c.entries);
    EXPECT_EQ(s->back().date, local_day(0));
    EXPECT_EQ(s->front().date, local_day(static_cast<int>(c.entries) - 1));
    for (std::size_t i = 1; i < s->size(); ++i) ASSERT_LT((*s)[i - 1].date, (*s)[i].date);
  }
}

TEST_F(DailyStatsTest, DailySeriesFillsMissingDaysWithZeros) {
  for (const auto& [day, words, sessions] : {std::tuple{local_day(0), 12, 2}, {local_day(2), 5, 1},
                                             {local_day(3), 99, 9}})  // outside a three-day window
    ASSERT_TRUE(testing::exec_on(*db_, "INSERT INTO daily_stats (day, words, sessions) VALUES (?1, ?2, ?3)", day,
                                 words, sessions)
                    .has_value());
  auto s = db_->daily_series(3);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(*s, (std::vector<DayCount>{{local_day(2), 5, 1}, {local_day(1), 0, 0}, {local_day(0), 12, 2}}));
  EXPECT_EQ(to_json(s->back()).dump(), fmt::format(R"({{"date":"{}","words":12,"sessions":2}})", local_day(0)));
}

TEST_F(DailyStatsTest, DailySeriesAnswersTheStoreError) {
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TABLE daily_stats").has_value());
  auto s = db_->daily_series(7);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().find("no such table"), std::string::npos) << s.error();
}

TEST(DailyStatsOpenTest, OpeningRebuildsEveryDay) {
  testing::ScopedTz tz(kZone);
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  {
    auto db = testing::open_ok(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(testing::exec_on(*db, "INSERT INTO transcripts (id, text, word_count, created_at) VALUES "
                                      "('a', 'x', 3, '2024-05-02T02:30:00+00:00')")
                    .has_value());
  }
  auto db = testing::open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(testing::scalar_on(*db, "SELECT words FROM daily_stats WHERE day = '2024-05-01'"), 3);
}

}  // namespace
}  // namespace storage::db
