// When the shared resume state is written, as a table of moments: what changed, how long
// since the last write, and whether the write is asked for at once or follows a failure.
#include "opnsense/save_pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SavePacing, OffsetsWaitForTheIntervalTheRestGoesAtOnce) {
  using C = StateChange;
  const SavePacing::Clock::time_point t0{};
  struct Case {
    const char* name;
    StateChange change;
    SavePacing::Clock::duration sinceWrite;
    bool atOnce;
    bool failedBefore;
    bool due;
  };
  const std::vector<Case> cases = {
      {"offsets only, within the interval", C::Offsets, milliseconds(4999), false, false, false},
      {"offsets only, right after a write", C::Offsets, seconds(0), false, false, false},
      {"offsets only, the interval passed", C::Offsets, seconds(5), false, false, true},
      {"offsets only, long after", C::Offsets, seconds(3600), false, false, true},
      {"a file done with or taken, within the interval", C::More, seconds(0), false, false, true},
      {"the stop, offsets only", C::Offsets, seconds(1), true, false, true},
      {"after a failed save, offsets only", C::Offsets, seconds(1), false, true, true},
      {"nothing changed, after the interval", C::None, seconds(60), false, false, false},
      {"nothing changed, at the stop", C::None, seconds(1), true, false, false},
      {"nothing changed, after a failed save", C::None, seconds(1), false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SavePacing pacing(t0 - seconds(100));
    pacing.wrote(t0);
    if (c.failedBefore) pacing.failed();
    EXPECT_EQ(pacing.due(c.change, c.atOnce, t0 + c.sinceWrite), c.due);
  }
}

// The interval counts from the start too, and a failure's retry is at once only until a
// save works again.
TEST(SavePacing, TheIntervalCountsFromTheStartAndAfterARecovery) {
  const SavePacing::Clock::time_point t0{};
  SavePacing pacing(t0);
  EXPECT_FALSE(pacing.due(StateChange::Offsets, false, t0 + seconds(4)));
  EXPECT_TRUE(pacing.due(StateChange::Offsets, false, t0 + seconds(5)));
  pacing.failed();
  EXPECT_TRUE(pacing.due(StateChange::Offsets, false, t0 + seconds(6)));
  pacing.wrote(t0 + seconds(6));
  EXPECT_FALSE(pacing.due(StateChange::Offsets, false, t0 + seconds(7)));
  EXPECT_TRUE(pacing.due(StateChange::Offsets, false, t0 + seconds(11)));
}

}  // namespace
}  // namespace agent
