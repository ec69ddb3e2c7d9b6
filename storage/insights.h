#pragma once
// The usage figures of the insights page: words and sessions per month, and the
// dashboard record (totals, today, speaking rate, streaks, the last week, the top
// applications, recognition and pipeline times, and the meeting statistics).
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db.h"
#include "storage/meeting_types.h"

namespace storage::db {

inline constexpr std::int64_t kMaxSeriesMonths = 240;
// No single dictation counts as faster than this, and the average never exceeds it.
inline constexpr double kMaxWpm = 400.0;

struct AppCount {
  std::string app;
  std::int64_t words = 0;
  std::int64_t sessions = 0;
  friend bool operator==(const AppCount&, const AppCount&) = default;
};

struct Insights {
  std::int64_t total_words = 0;
  std::int64_t total_sessions = 0;
  std::int64_t words_today = 0;
  std::int64_t sessions_today = 0;
  double avg_wpm = 0;
  std::int64_t streak_days = 0;
  std::int64_t longest_streak = 0;
  std::vector<DayCount> words_last7;
  std::vector<AppCount> top_apps;
  double avg_asr_seconds = 0;
  std::int64_t p50_pipeline_ms = 0;
  std::int64_t p95_pipeline_ms = 0;
  double speech_seconds_total = 0;
  std::int64_t wpm_sample_sessions = 0;
  meetings::MeetingStats meetings;
};
// The fifteen camelCase keys in field order, the meeting statistics as "meetings".
nlohmann::ordered_json to_json(const Insights& i);

// One entry per month (date "YYYY-MM") of the last `months` (limited to 1..240), oldest
// first, the current local month last; months without dictation count zero.
std::expected<std::vector<DayCount>, std::string> monthly_series(Database& db, std::int64_t months);

// The dashboard. The totals, the mean recognition time and the speaking rate fall back
// to 0 when their query fails, and the meeting statistics to a zero record; any other
// failure fails the call.
std::expected<Insights, std::string> insights(Database& db);

// (current streak, longest streak) of days with dictation, from "YYYY-MM-DD" texts
// (others skipped). The current streak counts back from `today`, or from the day
// before when `today` has none, so a streak lasts until a whole day passes without one.
std::pair<std::int64_t, std::int64_t> compute_streaks(const std::vector<std::string>& days, const LocalDate& today);

// The value at rank round((n - 1) * q) of ascending `sorted` (0 when empty).
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double q);

}  // namespace storage::db
