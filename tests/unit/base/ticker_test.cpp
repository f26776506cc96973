#include "common/base/ticker.h"

#include <gtest/gtest.h>

#include <vector>

namespace agent {
namespace {

using std::chrono::milliseconds;

TEST(TickerTest, FirstTickOnePeriodAfterStartAndNoPileUp) {
  const Ticker::Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<int> servedAtMs;  // when each served tick's work ended
    int nextMs;                   // the deadline after them
  };
  const Case cases[] = {
      {"fresh", {}, 1000},
      {"quick steps keep the grid", {1010, 2500}, 3000},
      {"a step ending on a grid point", {2000}, 2000},
      {"one slow step: one tick pending", {2600}, 2000},
      {"a very slow step: still only one", {5300}, 5000},
      {"the pending one is served, then the grid", {5300, 5310}, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticker ticker(milliseconds(1000), t0);
    for (int ms : c.servedAtMs) ticker.served(t0 + milliseconds(ms));
    EXPECT_EQ(ticker.next(), t0 + milliseconds(c.nextMs));
  }
}

}  // namespace
}  // namespace agent
