#include "base/timefmt.h"

#include <uuid/uuid.h>

#include <ctime>

#include <fmt/format.h>

namespace base::timefmt {

std::string rfc3339_utc(Clock::time_point t, int fraction_digits, bool zulu) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction_digits > 0) {
    if (fraction_digits > 9) fraction_digits = 9;
    std::string digits = fmt::format("{:09}", frac);
    out += "." + digits.substr(0, static_cast<size_t>(fraction_digits));
  }
  out += zulu ? "Z" : "+00:00";
  return out;
}

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace base::timefmt
