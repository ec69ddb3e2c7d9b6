#include "storage/dt.h"

#include <ctime>
#include <type_traits>

#include <fmt/format.h>

#include "base/timefmt.h"

namespace storage::db {

namespace {

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool same_midnight(std::time_t t, const LocalDate& d) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return false;
  return tm.tm_year + 1900 == d.year && static_cast<unsigned>(tm.tm_mon + 1) == d.month &&
         static_cast<unsigned>(tm.tm_mday) == d.day && tm.tm_hour == 0 && tm.tm_min == 0 &&
         tm.tm_sec == 0;
}

// The instant `secs` after the epoch plus `nanos` (0 to 999,999,999), or none when an
// Instant cannot hold it (64-bit nanoseconds: about the years 1678 to 2262).
std::optional<Instant> instant_at(std::chrono::sys_seconds secs, std::int64_t nanos) {
  static_assert(std::is_same_v<Instant::duration, std::chrono::nanoseconds>, "an Instant counts nanoseconds");
  std::int64_t s = secs.time_since_epoch().count(), ns = 0;
  // Before the epoch the fraction is taken from the next second up, so the earliest
  // instant does not overflow on its way.
  if (s < 0 && nanos > 0) ++s, nanos -= 1'000'000'000;
  if (__builtin_mul_overflow(s, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, nanos, &ns))
    return std::nullopt;
  return Instant{std::chrono::nanoseconds{ns}};
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;

  size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Whole seconds cannot overflow for any four-digit year; nanoseconds can.
  return instant_at(sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_minutes}, frac_ns);
}

Instant parse_dt(std::string text) {
  if (auto t = parse_rfc3339(text)) return *t;
  return std::chrono::system_clock::now();
}

std::string format_dt(Instant t, bool zulu) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int digits = 9;
  if (ns % 1'000'000'000 == 0) digits = 0;
  else if (ns % 1'000'000 == 0) digits = 3;
  else if (ns % 1'000 == 0) digits = 6;
  return base::timefmt::rfc3339_utc(t, digits, zulu);
}

std::string now_text() { return format_dt(std::chrono::system_clock::now()); }

LocalDate local_date(Instant t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return LocalDate{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_mday)};
}

std::string date_text(const LocalDate& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

LocalDate next_date(const LocalDate& d) {
  using namespace std::chrono;
  year_month_day next{sys_days{year{d.year} / month{d.month} / day{d.day}} + days{1}};
  return LocalDate{static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                   static_cast<unsigned>(next.day())};
}

std::optional<Instant> local_midnight(const LocalDate& d) {
  // mktime resolves a local time that occurs twice by its DST flag and moves one that
  // does not occur at all; asking with each flag and keeping only answers that read
  // back as this midnight finds both occurrences and detects a skipped one.
  std::optional<std::time_t> best;
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = static_cast<int>(d.month) - 1;
    tm.tm_mday = static_cast<int>(d.day);
    tm.tm_isdst = isdst;
    std::time_t t = mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !same_midnight(t, d)) continue;
    if (same_midnight(t, d) && (!best || t < *best)) best = t;
  }
  if (!best) return std::nullopt;
  return std::chrono::system_clock::from_time_t(*best);
}

}  // namespace storage::db
