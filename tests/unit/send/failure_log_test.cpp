/*
 * Replays timed failures and acceptances into a FailureLog and compares every captured log line
 * with the expected text. Each case is a list of steps, run in order with times built from its
 * offsets, so minutes of outage pass without sleeping.
 */
#include "common/send/failure_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = FailureLog::Clock;
using testing::LogCapture;

// What is logged of failures and acceptances at given times (seconds from the start).
struct Step {
  int at;
  bool failed;  // a failure, or an acceptance
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  // Compared whole and in order, so an extra line fails the case too; empty means nothing may be
  // logged.
  std::vector<std::string> lines;
};

// In the case of scattered refusals, the failures at 20 and 40 come within a minute of the line at
// 1, so they and their acceptances stay silent; 61 is exactly 60 s later and is logged again.
TEST(FailureLogTest, ARunIsLoggedAtItsStartOnceAMinuteAndAtItsEnd) {
  const std::vector<Case> cases = {
      {"an outage of five minutes, a failure every 10 s",
       [] {
         std::vector<Step> steps;
         // Both ends count, giving 31 failures; each minute's line covers the six since the
         // previous line, such as 10 to 60.
         for (int t = 0; t <= 300; t += 10) steps.push_back({t, true});
         steps.push_back({305, false});
         // The run already ended at 305, so this acceptance adds no line.
         steps.push_back({306, false});
         return steps;
       }(),
       {"failed at 0", "send failed 6 more times in the last 1m0s, the last: error at 60",
        "send failed 6 more times in the last 1m0s, the last: error at 120",
        "send failed 6 more times in the last 1m0s, the last: error at 180",
        "send failed 6 more times in the last 1m0s, the last: error at 240",
        "send failed 6 more times in the last 1m0s, the last: error at 300",
        "send works again after 31 failed attempts in 5m5s"}},
      {"failures far apart are each logged",
       {{0, true}, {90, true}, {200, true}},
       {"failed at 0", "send failed 1 more times in the last 1m30s, the last: error at 90",
        "send failed 1 more times in the last 1m50s, the last: error at 200"}},
      {"a refusal now and then between acceptances: a pair of lines a minute at most",
       {{0, false},
        {1, true},
        {2, false},
        {20, true},
        {21, false},
        {40, true},
        {41, false},
        {61, true},
        {62, false},
        {70, true},
        {71, false}},
       {"failed at 1", "send works again after 1 failed attempts in 1s", "failed at 61",
        "send works again after 1 failed attempts in 1s"}},
      {"acceptances alone log nothing", {{0, false}, {1, false}}, {}},
  };
  for (const Case& c : cases) {
    // A fresh capture and log for each case keep lines and run state from carrying over.
    LogCapture log;
    FailureLog failures;
    const Clock::time_point start = Clock::time_point{} + 1h;
    for (const Step& s : c.steps) {
      const Clock::time_point now = start + std::chrono::seconds(s.at);
      if (s.failed) {
        // The first text is the line that opens a run; the second is quoted after "the last:" in
        // the repeat lines.
        failures.failed(now, "failed at " + std::to_string(s.at),
                        "error at " + std::to_string(s.at));
      } else {
        failures.accepted(now);
      }
    }
    EXPECT_EQ(log.lines(), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace agent
