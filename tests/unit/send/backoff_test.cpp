#include "common/send/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/text/timefmt.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// Each pause lies between its step and the next, and between 30s and 1m0s at the top: never
// below the first step, never above the last, whole milliseconds.
TEST(BackoffTest, PausesSpreadWithinTheirSteps) {
  struct Case {
    double fraction;
    std::vector<std::string> pauses;
  };
  const std::vector<Case> cases = {
      {0.0, {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"}},
      {0.5, {"1.5s", "3s", "6s", "12s", "24s", "46s", "45s", "45s"}},
      {0.9999, {"1.999s", "3.999s", "7.999s", "15.999s", "31.998s", "59.997s", "30.002s"}},
      {1.0, {"2s", "4s", "8s", "16s", "32s", "1m0s", "30s"}},
  };
  for (const Case& c : cases) {
    Backoff backoff(1s, 60s);
    for (const std::string& want : c.pauses) {
      const std::chrono::nanoseconds pause = backoff.next(c.fraction);
      EXPECT_EQ(formatDuration(pause), want) << c.fraction;
      EXPECT_GE(pause, 1s);
      EXPECT_LE(pause, 60s);
    }
  }
  Backoff backoff(1s, 60s);
  backoff.next();
  backoff.next();
  backoff.reset();
  EXPECT_EQ(backoff.next(), 1s);
}

TEST(BackoffTest, AServersWaitIsSpreadUpToAQuarterMore) {
  EXPECT_EQ(spreadAbove(30s, 0.0), 30s);
  EXPECT_EQ(spreadAbove(30s, 0.5), 33750ms);
  EXPECT_EQ(spreadAbove(30s, 1.0), 37500ms);
}

}  // namespace
}  // namespace agent
