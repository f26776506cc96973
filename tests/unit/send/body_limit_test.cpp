#include "common/send/body_limit.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace agent {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

struct Answer {
  bool accepted;
  size_t plain;
  size_t wire;
  size_t capAfter;  // BodyLimit::batchCap() once the answer is noted
};

struct Case {
  std::string name;
  std::vector<Answer> answers;
};

// The cap after each answer: none until a refusal, then a little past the middle of what is
// known to pass and what is known not to, and the largest accepted once the two are close.
TEST(BodyLimitTest, CapFollowsTheAnswers) {
  const std::vector<Case> cases = {
      {"no refusal, no cap", {{true, 1000, 1000, kNone}, {true, 50000, 50000, kNone}}},
      {"a limit just under a batch is learnt in a few batches",
       {{false, 1000, 1000, 563},
        {true, 500, 500, 782},
        {true, 782, 782, 905},
        {true, 905, 905, 905}}},
      {"probing past the limit narrows from above",
       {{true, 500, 500, kNone}, {false, 1000, 1000, 782}, {false, 782, 782, 659}}},
      {"compressed: the cap is in bytes as written, by the last body's ratio",
       {{false, 4000, 1000, 2252}}},
      {"a body accepted at a refused size lifts the cap",
       {{false, 1000, 1000, 563}, {true, 1200, 1200, kNone}}},
      {"a refusal below an accepted size starts afresh",
       {{true, 1000, 1000, kNone}, {false, 800, 800, 451}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyLimit limit;
    for (const Answer& a : c.answers) {
      if (a.accepted) {
        limit.accepted(a.plain, a.wire);
      } else {
        limit.refused(a.plain, a.wire);
      }
      EXPECT_EQ(limit.batchCap(), a.capAfter) << a.wire;
    }
  }
}

// An event alone never fits only once the server has taken a larger body; while it has
// taken none (a limit below every event), or only after a lower limit forgot them, it waits.
TEST(BodyLimitTest, AnEventNeverFitsOnlyPastABodyTheServerTook) {
  BodyLimit limit;
  limit.refused(900, 900);
  EXPECT_FALSE(limit.neverFits(900));

  limit.accepted(300, 300);
  EXPECT_TRUE(limit.neverFits(900));
  EXPECT_FALSE(limit.neverFits(300));

  limit.refused(250, 250);  // the limit went down: what passed before says nothing now
  EXPECT_FALSE(limit.neverFits(900));
  EXPECT_EQ(limit.largestAccepted(), 0u);
  EXPECT_EQ(limit.smallestRefused(), 250u);
}

}  // namespace
}  // namespace agent
