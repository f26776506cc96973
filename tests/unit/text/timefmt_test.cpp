/*
 * Checks the conversions between clock values and text: UtcTime to a timestamp, day numbers to
 * calendar dates and back, and durations to short unit texts. Most tests are tables of exact
 * strings. The calendar functions are also swept over a long run of consecutive days, and the
 * timestamp test for unusual years builds its inputs with daysFromCivil, so it relies on that
 * function being right.
 */
#include "common/text/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>

namespace agent {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T13:45:10Z
constexpr int64_t kMay1 = 1714571110;

TEST(FormatTimestamp, FractionWithoutTrailingZeros) {
  struct Case {
    UtcTime t;
    const char* want;
  };
  // The nanos count forward from the second even before 1970: {-1, 500000000} is half a second
  // before the epoch and prints as 23:59:59.5. The fraction is nine digits with zeros cut only at
  // the end, so 500 becomes 000000500 and then .0000005.
  const Case cases[] = {
      {{kMay1, 0}, "2024-05-01T13:45:10Z"},
      {{kMay1, 120000000}, "2024-05-01T13:45:10.12Z"},
      {{kMay1, 5}, "2024-05-01T13:45:10.000000005Z"},
      {{kMay1, 123456789}, "2024-05-01T13:45:10.123456789Z"},
      {{kMay1, 500}, "2024-05-01T13:45:10.0000005Z"},
      {{kMay1, 999999999}, "2024-05-01T13:45:10.999999999Z"},
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 500000000}, "1969-12-31T23:59:59.5Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTimestamp(c.t), c.want) << c.t.seconds << "." << c.t.nanos;
  }
}

// Outside years 0 to 9999 the text keeps its shape: a sign for negative years, more
// digits for large ones.
TEST(FormatTimestamp, YearsOutsideFourDigits) {
  // 3661 seconds are 1h 1m 1s into the day. The total is negative, so the day must be found by
  // rounding down; rounding towards zero would land on the next day.
  EXPECT_EQ(formatTimestamp({daysFromCivil(-1, 12, 31) * 86400 + 3661, 0}),
            "-0001-12-31T01:01:01Z");
  EXPECT_EQ(formatTimestamp({daysFromCivil(-12345, 3, 1) * 86400, 0}), "-12345-03-01T00:00:00Z");
  EXPECT_EQ(formatTimestamp({daysFromCivil(10000, 1, 1) * 86400, 7}),
            "10000-01-01T00:00:00.000000007Z");
  // The last day whose midnight still fits in 64-bit seconds, so it catches overflow in the year
  // arithmetic.
  EXPECT_EQ(formatTimestamp({daysFromCivil(292277026596, 12, 4) * 86400, 0}),
            "292277026596-12-04T00:00:00Z");
}

TEST(AppendTimestamp, AppendsToWhatIsThere) {
  std::string out = "t=";
  appendTimestamp(out, {kMay1, 0});
  EXPECT_EQ(out, "t=2024-05-01T13:45:10Z");
}

TEST(CivilDays, RoundTripAndKnownDays) {
  EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(daysFromCivil(1969, 12, 31), -1);
  int64_t y;
  unsigned m, d;
  int64_t prevY = 0;
  unsigned prevM = 0, prevD = 0;
  // About 2190 years each way from 1970, which takes in negative years and more than five full
  // 400-year leap cycles of 146097 days on either side.
  for (int64_t days = -800000; days <= 800000; ++days) {
    civilFromDays(days, y, m, d);
    ASSERT_EQ(daysFromCivil(y, m, d), days);
    ASSERT_TRUE(m >= 1 && m <= 12 && d >= 1 && d <= 31) << days;
    // The round trip alone would pass if both functions shared a mistake; requiring each date to
    // follow the one before ties them to the calendar. The first day has no predecessor and is
    // skipped.
    if (days > -800000) {  // the next day of the previous date
      bool nextDay = (y == prevY && m == prevM && d == prevD + 1) ||
                     (y == prevY && m == prevM + 1 && d == 1) ||
                     (y == prevY + 1 && m == 1 && d == 1 && prevM == 12 && prevD == 31);
      ASSERT_TRUE(nextDay) << days;
    }
    prevY = y;
    prevM = m;
    prevD = d;
  }
}

TEST(NowUtc, NanosInRangeAndCloseToTheSystemClock) {
  UtcTime t = nowUtc();
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
  auto sys = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The clock is read twice, and a second may turn between the readings, so a difference of one is
  // allowed.
  EXPECT_LE(std::abs(sys - t.seconds), 1);
}

TEST(FormatDuration, Texts) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Once a larger unit appears the smaller ones stay, even at zero: 60s is 1m0s. Below one second
  // the unit itself changes, as in 1.5ms. The minimum row matters because its magnitude does not
  // fit in int64_t, so a plain negation would overflow.
  const Case cases[] = {
      {0s, "0s"},
      {1s, "1s"},
      {2s, "2s"},
      {32s, "32s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {3600s, "1h0m0s"},
      {3661s, "1h1m1s"},
      {3600s + 500ms, "1h0m0.5s"},
      {500ms, "500ms"},
      {1ms + 500us, "1.5ms"},
      {1ns, "1ns"},
      {-1s, "-1s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace agent
