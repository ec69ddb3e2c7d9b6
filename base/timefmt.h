#pragma once
// Times in files are RFC 3339; identifiers are UUID version 4.
#include <chrono>
#include <string>

namespace base::timefmt {

using Clock = std::chrono::system_clock;

// "2025-03-01T09:14:07.123456789+00:00" with `fraction_digits` (0..9) digits after the
// seconds (none and no dot for 0), and the offset written as "+00:00" or, with
// `zulu`, as "Z".
std::string rfc3339_utc(Clock::time_point t, int fraction_digits = 9, bool zulu = false);

// A random UUID version 4 in lower-case canonical form.
std::string uuid_v4();

}  // namespace base::timefmt
