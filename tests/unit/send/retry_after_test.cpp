/*
 * Feeds header values to parseRetryAfter with a fixed current time and compares the wait returned,
 * so no case depends on the real clock.
 */
#include "common/send/retry_after.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfterTest, SecondsOrAnyOfTheThreeDateForms) {
  // 1994-11-06 08:49:00 UTC.
  const std::chrono::system_clock::time_point now =
      std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + 8h + 49min;
  struct Case {
    std::string value;
    // Empty when the value is rejected, unlike 0s: a zero or a date already past is valid and
    // means no wait.
    std::optional<std::chrono::seconds> wait;
  };
  // A date yields its distance from now: 08:49:37 against 08:49:00 is 37 s. Digits too many for 64
  // bits are capped at INT64_MAX / 2 seconds, not rejected.
  const std::vector<Case> cases = {
      {"120", 120s},
      {" 5\t", 5s},
      {"0", 0s},
      {"99999999999999999999999", std::chrono::seconds(INT64_MAX / 2)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 37s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 37s},
      {"Sun Nov  6 08:49:37 1994", 37s},
      {"Sun Nov 16 08:49:37 1994", 10 * 24h + 37s},
      {"Mon, 07 Nov 1994 08:49:00 GMT", 24h},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},  // past
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"30s", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.wait) << c.value;
}

}  // namespace
}  // namespace agent
