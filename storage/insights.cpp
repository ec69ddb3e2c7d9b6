#include "storage/insights.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/logging.h"
#include "storage/meeting_setup.h"

namespace storage::db {

namespace {

using std::chrono::sys_days;

sys_days day_number(const LocalDate& d) {
  return sys_days{std::chrono::year{d.year} / std::chrono::month{d.month} / std::chrono::day{d.day}};
}

LocalDate from_day_number(sys_days d) {
  const std::chrono::year_month_day ymd{d};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

std::optional<sys_days> parse_day(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

template <typename T>
T scalar_or(Connection& c, std::string_view sql, T fallback) {
  auto v = c.query_row(sql, [](const Statement& r) {
    if constexpr (std::is_same_v<T, double>)
      return r.real(0);
    else
      return r.int64(0);
  });
  return v.value_or(fallback);
}

// Words and sessions of one local day from the rollup; no row is a zero day.
std::expected<DayCount, std::string> day_count(Connection& c, const LocalDate& d) {
  DayCount out{date_text(d)};
  auto v = c.query_row("SELECT COALESCE(words,0), COALESCE(sessions,0) FROM daily_stats WHERE day = ?1",
                       [&](const Statement& r) {
                         out.words = r.int64(0);
                         out.sessions = r.int64(1);
                         return true;
                       },
                       out.date);
  if (!v && v.error() != kNoRows) return std::unexpected(v.error());
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const Insights& i) {
  auto apps = nlohmann::ordered_json::array();
  for (const auto& a : i.top_apps)
    apps.push_back(nlohmann::ordered_json{{"app", a.app}, {"words", a.words}, {"sessions", a.sessions}});
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, i, total_words, total_sessions, words_today, sessions_today, avg_wpm, streak_days,
                     longest_streak, words_last7);
  j["topApps"] = std::move(apps);
  MURMEL_JSON_FIELDS(j, i, avg_asr_seconds, p50_pipeline_ms, p95_pipeline_ms, speech_seconds_total,
                     wpm_sample_sessions);
  j["meetings"] = to_json(i.meetings);
  return j;
}

std::expected<std::vector<DayCount>, std::string> monthly_series(Database& db, std::int64_t months) {
  const std::int64_t n = std::clamp<std::int64_t>(months, 1, kMaxSeriesMonths);
  tzset();
  return db.with_conn([n](Connection& c) -> std::expected<std::vector<DayCount>, std::string> {
    auto st = c.prepare(
        "SELECT substr(day,1,7), COALESCE(SUM(words),0), COALESCE(SUM(sessions),0) FROM daily_stats "
        "GROUP BY substr(day,1,7)");
    if (!st) return std::unexpected(st.error());
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> sums;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      sums[st->text(0)] = {st->int64(1), st->int64(2)};
    }
    const LocalDate today = local_date(std::chrono::system_clock::now());
    // Months counted from year 0, so stepping back over January is plain subtraction.
    const std::int64_t current = std::int64_t{today.year} * 12 + (today.month - 1);
    std::vector<DayCount> out;
    for (std::int64_t k = current - (n - 1); k <= current; ++k) {
      const auto y = k >= 0 ? k / 12 : (k - 11) / 12;
      DayCount point{fmt::format("{:04}-{:02}", y, k - y * 12 + 1)};
      if (auto it = sums.find(point.date); it != sums.end()) std::tie(point.words, point.sessions) = it->second;
      out.push_back(std::move(point));
    }
    return out;
  });
}

std::int64_t percentile(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto last = sorted.size() - 1;
  const auto i = static_cast<std::size_t>(std::round(static_cast<double>(last) * q));
  return sorted[std::min(i, last)];
}

std::pair<std::int64_t, std::int64_t> compute_streaks(const std::vector<std::string>& days, const LocalDate& today) {
  std::set<sys_days> set;
  for (const auto& d : days)
    if (auto parsed = parse_day(d)) set.insert(*parsed);
  if (set.empty()) return {0, 0};
  sys_days at = day_number(today);
  if (!set.contains(at)) at -= std::chrono::days(1);
  std::int64_t current = 0;
  for (; set.contains(at); at -= std::chrono::days(1)) ++current;
  std::int64_t longest = 0, run = 0;
  std::optional<sys_days> prev;
  for (const auto d : set) {
    run = prev && d - *prev == std::chrono::days(1) ? run + 1 : 1;
    longest = std::max(longest, run);
    prev = d;
  }
  return {current, longest};
}

std::expected<Insights, std::string> insights(Database& db) {
  tzset();
  auto figures = db.with_conn([](Connection& c) -> std::expected<Insights, std::string> {
    Insights in;
    in.total_words = scalar_or<std::int64_t>(c, "SELECT COALESCE(SUM(word_count),0) FROM transcripts", 0);
    in.total_sessions = scalar_or<std::int64_t>(c, "SELECT COUNT(*) FROM transcripts", 0);
    in.avg_asr_seconds = scalar_or<double>(c, "SELECT COALESCE(AVG(asr_seconds),0) FROM transcripts", 0.0);

    const LocalDate today = local_date(std::chrono::system_clock::now());
    auto today_count = day_count(c, today);
    if (!today_count) return std::unexpected(today_count.error());
    in.words_today = today_count->words;
    in.sessions_today = today_count->sessions;

    // Each dictation counts at least as long as speaking its words at the top rate, so
    // one clipped recording cannot make the average absurd.
    auto sample = c.query_row(
        "SELECT COALESCE(SUM(word_count),0), COALESCE(SUM(MAX(speech_seconds, word_count * 60.0 / 400)),0), "
        "COALESCE(SUM(speech_seconds),0), COUNT(*) FROM transcripts WHERE speech_seconds > 0.05",
        [&](const Statement& r) {
          const double words = static_cast<double>(r.int64(0)), clamped = r.real(1);
          in.avg_wpm = words >= 1 && clamped > 0.5 ? std::min(kMaxWpm, words / (clamped / 60.0)) : 0.0;
          in.speech_seconds_total = r.real(2);
          in.wpm_sample_sessions = r.int64(3);
          return true;
        });
    (void)sample;  // a failed sample leaves the rate, its seconds and its count at 0

    std::vector<std::int64_t> times;
    {
      auto st = c.prepare("SELECT pipeline_ms FROM transcripts WHERE pipeline_ms > 0 ORDER BY pipeline_ms ASC");
      if (!st) return std::unexpected(st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        times.push_back(st->int64(0));
      }
    }
    in.p50_pipeline_ms = percentile(times, 0.5);
    in.p95_pipeline_ms = percentile(times, 0.95);

    for (auto d = day_number(today) - std::chrono::days(6); d <= day_number(today); d += std::chrono::days(1)) {
      auto point = day_count(c, from_day_number(d));
      if (!point) return std::unexpected(point.error());
      in.words_last7.push_back(std::move(*point));
    }

    std::vector<std::string> active;
    {
      auto st = c.prepare("SELECT day FROM daily_stats WHERE sessions > 0 ORDER BY day DESC");
      if (!st) return std::unexpected(st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        active.push_back(st->text(0));
      }
    }
    std::tie(in.streak_days, in.longest_streak) = compute_streaks(active, today);

    auto st = c.prepare(
        "SELECT COALESCE(NULLIF(TRIM(source_app), ''), 'Unknown') AS app, SUM(word_count) AS words, COUNT(*) "
        "FROM transcripts GROUP BY app ORDER BY words DESC LIMIT 8");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      in.top_apps.push_back({st->text(0), st->int64(1), st->int64(2)});
    }
    return in;
  });
  if (!figures) return figures;
  if (auto m = meeting_stats(db))
    figures->meetings = *m;
  else
    base::logging::warn(kLogTarget, "meeting stats unavailable: {}", m.error());
  return figures;
}

}  // namespace storage::db
