#include "storage/dt.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using namespace std::chrono;

Instant utc(const char* text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Instant{});
}

TEST(DtTest, ParsesRfc3339IntoUtc) {
  struct Case {
    const char* in;
    const char* utc;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00.000000000+00:00"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000000000+00:00"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00.000000000+00:00"},
      {"2024-05-01 10:00:00+00:00", "2024-05-01T10:00:00.000000000+00:00"},
      {"2024-05-01T23:30:00.5-01:30", "2024-05-02T01:00:00.500000000+00:00"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789+00:00"},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00.000000000+00:00"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(base::timefmt::rfc3339_utc(*t, 9), c.utc) << c.in;
  }
}

TEST(DtTest, RejectsMalformedText) {
  for (const char* bad : {"", "garbage", "2024-05-01", "2024-05-01T10:00:00", "2023-02-29T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z", "2024-05-01T10:00:00.Z",
                          "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00Zjunk",
                          "2024-5-01T10:00:00Z", "2024-05-01X10:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

// An instant holds 64-bit nanoseconds: the years it reaches are read to their last
// nanosecond, and a time beyond them is refused rather than wrapped.
TEST(DtTest, TimesAnInstantCannotHoldAreRefused) {
  EXPECT_EQ(base::timefmt::rfc3339_utc(utc("2262-04-11T23:47:16.854775807Z"), 9),
            "2262-04-11T23:47:16.854775807+00:00");
  EXPECT_EQ(base::timefmt::rfc3339_utc(utc("1677-09-21T00:12:43.145224192Z"), 9),
            "1677-09-21T00:12:43.145224192+00:00");
  for (const char* far : {"2262-04-11T23:47:16.854775808Z", "2262-04-12T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
                          "2262-04-11T23:47:17+00:00", "1677-09-21T00:12:43.145224191Z", "0000-01-01T00:00:00Z",
                          "1677-09-21T00:12:43.145224192+00:01"})
    EXPECT_FALSE(parse_rfc3339(far).has_value()) << far;
}

TEST(DtTest, ParseDtReadsUnparsableTextAsNow) {
  EXPECT_EQ(parse_dt("2024-05-01T10:00:00+02:00"), utc("2024-05-01T08:00:00Z"));
  for (const char* bad : {"", "not a time"}) {
    auto before = system_clock::now();
    auto t = parse_dt(bad);
    EXPECT_GE(t, before);
    EXPECT_LE(t, system_clock::now());
  }
}

TEST(DtTest, FormatsWithTheFewestExactFractionDigits) {
  const Instant base = utc("2024-05-01T08:00:00Z");
  EXPECT_EQ(format_dt(base), "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(format_dt(base, true), "2024-05-01T08:00:00Z");
  EXPECT_EQ(format_dt(base + milliseconds(500)), "2024-05-01T08:00:00.500+00:00");
  EXPECT_EQ(format_dt(base + microseconds(1)), "2024-05-01T08:00:00.000001+00:00");
  EXPECT_EQ(format_dt(base + nanoseconds(1)), "2024-05-01T08:00:00.000000001+00:00");
  // what is written reads back as the same instant
  const Instant odd = base + nanoseconds(123456789);
  EXPECT_EQ(parse_dt(format_dt(odd)), odd);
}

// UTC-3, with summer time (UTC-2) that starts at local midnight on the first Sunday of
// November (2023-11-05: midnight never happens) and ends at 01:00 on the third Sunday
// of February (2024-02-18: midnight happens twice).
constexpr const char* kSkippingZone = "STD3DST,M11.1.0/0,M2.3.0/1";

TEST(DtTest, LocalMidnightsAcrossClockChanges) {
  testing::ScopedTz tz(kSkippingZone);
  EXPECT_EQ(local_midnight({2023, 11, 4}), utc("2023-11-04T03:00:00Z"));
  EXPECT_FALSE(local_midnight({2023, 11, 5}).has_value());
  EXPECT_EQ(local_midnight({2023, 11, 6}), utc("2023-11-06T02:00:00Z"));
  EXPECT_EQ(local_midnight({2024, 2, 18}), utc("2024-02-18T02:00:00Z"));  // the earlier of the two
  EXPECT_EQ(local_midnight({2024, 2, 19}), utc("2024-02-19T03:00:00Z"));

  EXPECT_EQ(local_date(utc("2024-05-02T02:30:00Z")), (LocalDate{2024, 5, 1}));  // 23:30 local
  EXPECT_EQ(date_text(local_date(utc("2024-05-02T03:00:00Z"))), "2024-05-02");
  EXPECT_EQ(next_date({2024, 2, 29}), (LocalDate{2024, 3, 1}));
  EXPECT_EQ(next_date({2023, 12, 31}), (LocalDate{2024, 1, 1}));
}

}  // namespace
}  // namespace storage::db
