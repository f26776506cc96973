#include "common/send/concurrency_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;

using Time = std::chrono::steady_clock::time_point;

// Answers `n` requests, each after `time`, all with the limit in use or none; all at one
// moment unless told otherwise, so only counts of answers move the floor.
void answer(ConcurrencyLimit& c, size_t n, std::chrono::nanoseconds time, bool limited = true,
            Time now = Time{}) {
  for (size_t i = 0; i < n; ++i) c.accepted(time, limited, now);
}

// Rounds of `limit` answers each, as a server that answers every request after `time` gives
// them: the limit after each round.
std::vector<size_t> rounds(ConcurrencyLimit& c, size_t n, std::chrono::nanoseconds time) {
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i) {
    answer(c, c.limit(), time);
    out.push_back(c.limit());
  }
  return out;
}

TEST(ConcurrencyLimit, GrowsByOneARoundWhileAnswersStayNearTheFloor) {
  ConcurrencyLimit c;
  EXPECT_EQ(c.limit(), 4u);
  EXPECT_EQ(rounds(c, 5, 50ms), (std::vector<size_t>{5, 6, 7, 8, 9}));
  // Up to the bound, and no further.
  rounds(c, 40, 50ms);
  EXPECT_EQ(c.limit(), 32u);
}

TEST(ConcurrencyLimit, DoesNotGrowWhenTheLimitIsNotInUse) {
  ConcurrencyLimit c;
  answer(c, 1000, 1ms, false);
  EXPECT_EQ(c.limit(), 4u);
}

TEST(ConcurrencyLimit, HalvesOnOverloadOncePerBurst) {
  struct Case {
    std::string name;
    size_t before;
    size_t overloads;  // in a row, before any answer
    size_t after;
  };
  const Case cases[] = {
      {"one", 20, 1, 10},
      {"a burst of refusals of the same round", 20, 15, 10},
      {"at the least", 4, 3, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConcurrencyLimitOptions o;
    o.min = 2;
    o.initial = k.before;
    ConcurrencyLimit c(o);
    for (size_t i = 0; i < k.overloads; ++i) c.overloaded();
    EXPECT_EQ(c.limit(), k.after);
  }
}

TEST(ConcurrencyLimit, OverloadAfterTheOldRoundsAnswersHalvesAgain) {
  ConcurrencyLimitOptions o;
  o.initial = 16;
  ConcurrencyLimit c(o);
  c.overloaded();
  EXPECT_EQ(c.limit(), 8u);
  answer(c, 16, 50ms);  // the requests started under 16
  c.overloaded();
  EXPECT_EQ(c.limit(), 4u);
  // A server refusing everything: one halving a round, down to the least.
  for (int i = 0; i < 100; ++i) c.overloaded();
  EXPECT_EQ(c.limit(), 1u);
}

TEST(ConcurrencyLimit, RisingAnswerTimeHalvesAndSteadyTimeGrowsAgain) {
  ConcurrencyLimitOptions o;
  o.initial = 16;
  ConcurrencyLimit c(o);
  answer(c, 16, 50ms);
  EXPECT_EQ(c.limit(), 17u);
  // The server queues: answers at 3x the floor soon pull the smoothed time past 2x + 1 ms.
  answer(c, 8, 150ms);
  EXPECT_EQ(c.limit(), 8u);
  // One slow answer among quick ones is not a rise.
  answer(c, c.limit(), 50ms);
  const size_t steady = c.limit();
  c.accepted(200ms, true, Time{});
  answer(c, 3 * c.limit(), 50ms);
  EXPECT_GT(c.limit(), steady);
}

TEST(ConcurrencyLimit, FloorFollowsAPathThatGotSlowerForGood) {
  ConcurrencyLimitOptions o;
  o.initial = 8;
  o.window = 16;
  ConcurrencyLimit c(o);
  answer(c, 16, 10ms);
  // Every answer now takes 100 ms: a halving, then, once a whole window has seen nothing
  // below 100 ms, the floor is 100 ms and the limit grows again.
  answer(c, 16, 100ms);
  const size_t low = c.limit();
  EXPECT_LT(low, 8u);
  rounds(c, 20, 100ms);
  EXPECT_GT(c.limit(), low + 5);
}

// A server that got slower for good (10 ms, then 2 s an answer) gets few answers through:
// the floor follows within a window's time, and the limit grows again. Counted in answers
// alone, the window would not yet have ended.
TEST(ConcurrencyLimit, FloorFollowsASlowerServerWithinSeconds) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds windowTime;
    bool growsAgain;
  };
  const Case cases[] = {{"a window of 5 s", 5s, true}, {"by count only", 1h, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConcurrencyLimitOptions o;
    o.min = 2;
    o.initial = 8;
    o.windowTime = k.windowTime;
    ConcurrencyLimit c(o);
    Time now{};
    for (int i = 0; i < 16; ++i) answer(c, 1, 10ms, true, now += 10ms);
    // Rounds of `limit` answers of 2 s each, 30 s in all: far fewer than 64 answers.
    for (int round = 0; round < 15; ++round) answer(c, c.limit(), 2s, true, now += 2s);
    EXPECT_EQ(c.limit() > 2, k.growsAgain) << c.limit();
  }
}

TEST(ConcurrencyLimit, SettingsAreKeptConsistent) {
  ConcurrencyLimitOptions o;
  o.min = 0;
  o.initial = 100;
  o.max = 8;
  ConcurrencyLimit c(o);
  EXPECT_EQ(c.limit(), 8u);
  for (int i = 0; i < 10; ++i) {
    c.overloaded();
    answer(c, 8, 1ms, false);
  }
  EXPECT_EQ(c.limit(), 1u);
}

}  // namespace
}  // namespace agent
