#pragma once
// Stored times: RFC 3339 text written in UTC, read back into instants, and the local
// calendar dates that per-day figures are kept by.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace storage::db {

using Instant = std::chrono::system_clock::time_point;

// Strict RFC 3339 reader: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t", "z"
// and a blank separator accepted), converted to UTC. Fraction digits past the ninth
// are dropped. None for anything else.
std::optional<Instant> parse_rfc3339(std::string_view text);

// The reader of stored times: text that does not parse reads as the current time, so a
// damaged cell never hides its row.
Instant parse_dt(std::string text);

// UTC RFC 3339 with 0, 3, 6 or 9 fraction digits, the fewest that keep the instant
// exact, so stored texts sort in time order; offset "+00:00", or "Z" with `zulu`
// (the form the pages get).
std::string format_dt(Instant t, bool zulu = false);
// format_dt of the current time: what rows are stamped with.
std::string now_text();

// A calendar date.
struct LocalDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

// The date the instant falls on in the local time zone (TZ rules in force now).
LocalDate local_date(Instant t);
// "YYYY-MM-DD".
std::string date_text(const LocalDate& d);
LocalDate next_date(const LocalDate& d);
// The instant of local midnight at the start of the date; the earlier one when local
// midnight occurs twice; none when the zone skips midnight on that date.
std::optional<Instant> local_midnight(const LocalDate& d);

}  // namespace storage::db
