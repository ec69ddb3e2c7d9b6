// Per-day sums of the transcripts, by local calendar date, so charts need not scan
// the history.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <utility>

#include "base/json_fields.h"
#include "storage/db.h"

namespace storage::db {

namespace {

constexpr std::string_view kRowColumns =
    "word_count, asr_seconds, COALESCE(speech_seconds, 0), COALESCE(pipeline_ms, 0)";
// Below this a take's speech time is noise and would distort the speaking rate.
constexpr double kMinSpeechSeconds = 0.05;

// Seconds to whole milliseconds, halves away from zero. A value no clock could give
// (infinite, or beyond 64 bits of milliseconds) adds nothing rather than garbage.
std::int64_t to_ms(double seconds) {
  double ms = seconds * 1000.0;
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.0e18) return 0;
  return std::llround(ms);
}

struct DaySums {
  std::int64_t words = 0, sessions = 0, asr_ms = 0, speech_ms = 0, pipeline_ms = 0;

  // Adds one transcript read with kRowColumns starting at column `col`.
  void add(const Statement& r, int col) {
    words += r.int64(col);
    sessions += 1;
    asr_ms += to_ms(r.real(col + 1));
    double speech = r.real(col + 2);
    if (speech > kMinSpeechSeconds) speech_ms += to_ms(speech);
    pipeline_ms += std::max<std::int64_t>(0, r.int64(col + 3));
  }
};

std::expected<void, std::string> write_day(Connection& c, const std::string& day, const DaySums& s,
                                           bool upsert) {
  std::string sql =
      "INSERT INTO daily_stats (day, words, sessions, asr_ms, speech_ms, pipeline_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
  if (upsert)
    sql +=
        " ON CONFLICT(day) DO UPDATE SET words = excluded.words, sessions = excluded.sessions, "
        "asr_ms = excluded.asr_ms, speech_ms = excluded.speech_ms, pipeline_ms = excluded.pipeline_ms";
  auto r = c.execute(sql, day, s.words, s.sessions, s.asr_ms, s.speech_ms, s.pipeline_ms);
  if (!r) return std::unexpected(r.error());
  return {};
}

LocalDate days_before(const LocalDate& d, std::int64_t n) {
  using namespace std::chrono;
  year_month_day back{sys_days{year{d.year} / month{d.month} / day{d.day}} - days{n}};
  return LocalDate{static_cast<int>(back.year()), static_cast<unsigned>(back.month()),
                   static_cast<unsigned>(back.day())};
}

}  // namespace

nlohmann::ordered_json to_json(const DayCount& d) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, d, date, words, sessions);
  return j;
}

std::expected<void, std::string> Database::recompute_daily_stats() {
  tzset();  // days follow the zone in force now, not the one the process started in
  return with_transaction([](Connection& c) -> std::expected<void, std::string> {
    if (auto r = c.exec("DELETE FROM daily_stats"); !r) return r;
    auto st = c.prepare(std::string("SELECT created_at, ") + std::string(kRowColumns) + " FROM transcripts");
    if (!st) return std::unexpected(st.error());
    std::map<std::string, DaySums> days;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      days[date_text(local_date(parse_dt(st->text(0))))].add(*st, 1);
    }
    for (const auto& [day, sums] : days)
      if (auto r = write_day(c, day, sums, /*upsert=*/true); !r) return r;
    return {};
  });
}

std::expected<void, std::string> Database::recompute_daily_stats_for(Instant t) {
  tzset();
  const LocalDate day = local_date(t);
  const auto start = local_midnight(day);
  const auto end = local_midnight(next_date(day));
  if (!start || !end) return recompute_daily_stats();

  return with_transaction([&](Connection& c) -> std::expected<void, std::string> {
    // Stored times share one UTC form, so text order is time order and the index serves.
    auto st = c.prepare(std::string("SELECT ") + std::string(kRowColumns) +
                        " FROM transcripts WHERE created_at >= ?1 AND created_at < ?2");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(format_dt(*start), format_dt(*end)); !b) return std::unexpected(b.error());
    DaySums sums;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      sums.add(*st, 0);
    }
    const std::string key = date_text(day);
    if (auto r = c.execute("DELETE FROM daily_stats WHERE day = ?1", key); !r) return std::unexpected(r.error());
    if (sums.sessions > 0) return write_day(c, key, sums, /*upsert=*/false);
    return {};
  });
}

std::expected<std::vector<DayCount>, std::string> Database::daily_series(std::int64_t days) {
  const std::int64_t n = std::clamp<std::int64_t>(days, 1, kMaxSeriesDays);
  tzset();
  return with_conn([n](Connection& c) -> std::expected<std::vector<DayCount>, std::string> {
    const LocalDate today = local_date(std::chrono::system_clock::now());
    const LocalDate start = days_before(today, n - 1);
    auto st = c.prepare("SELECT day, words, sessions FROM daily_stats WHERE day >= ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(date_text(start)); !b) return std::unexpected(b.error());
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> rows;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows[st->text(0)] = {st->int64(1), st->int64(2)};
    }
    std::vector<DayCount> out;
    out.reserve(static_cast<std::size_t>(n));
    LocalDate d = start;
    for (std::int64_t i = 0; i < n; ++i, d = next_date(d)) {
      DayCount point{date_text(d)};
      if (auto it = rows.find(point.date); it != rows.end()) std::tie(point.words, point.sessions) = it->second;
      out.push_back(std::move(point));
    }
    return out;
  });
}

std::int64_t Database::total_words() {
  auto total = with_conn([](Connection& c) {
    return c.query_row("SELECT COALESCE(SUM(word_count), 0) FROM transcripts",
                       [](const Statement& r) { return r.int64(0); });
  });
  return total.value_or(0);
}

}  // namespace storage::db
