#include "common/send/body_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr size_t kNone = std::numeric_limits<size_t>::max();

struct Answer {
  bool accepted;
  size_t plain;
  size_t wire;
  size_t events;            // in the body
  std::chrono::seconds at;  // since the first answer
  size_t capAfter;          // BodyLimit::batchCap() once the answer is noted
};

struct Case {
  std::string name;
  std::vector<Answer> answers;
};

// The cap after each answer: none until a refusal, then a little past the middle of what is
// known to pass and what is known not to, and the largest accepted once the two are close;
// none again once batches under it have been taken for two minutes since the last refusal.
TEST(BodyLimitTest, CapFollowsTheAnswers) {
  const std::vector<Case> cases = {
      {"no refusal, no cap",
       {{true, 1000, 1000, 8, 0s, kNone}, {true, 50000, 50000, 8, 0s, kNone}}},
      {"a limit just under a batch is learnt in a few batches",
       {{false, 1000, 1000, 8, 0s, 563},
        {true, 500, 500, 4, 0s, 782},
        {true, 782, 782, 6, 0s, 905},
        {true, 905, 905, 7, 0s, 905}}},
      {"probing past the limit narrows from above",
       {{true, 500, 500, 4, 0s, kNone},
        {false, 1000, 1000, 8, 0s, 782},
        {false, 782, 782, 6, 0s, 659}}},
      {"compressed: the cap is in bytes as written, by the last body's ratio",
       {{false, 4000, 1000, 8, 0s, 2252}}},
      {"a body accepted at a refused size lifts the cap",
       {{false, 1000, 1000, 8, 0s, 563}, {true, 1200, 1200, 8, 0s, kNone}}},
      {"a refusal below an accepted size starts afresh",
       {{true, 1000, 1000, 8, 0s, kNone}, {false, 800, 800, 8, 0s, 451}}},
      {"a dip: taken under the cap for two minutes, the batches go whole again",
       {{true, 100000, 100000, 100, 0s, kNone},
        {false, 100000, 100000, 100, 1s, 56251},
        {false, 56251, 56251, 56, 2s, 31641},
        {false, 4000, 4000, 4, 3s, 2251},
        {true, 2000, 2000, 2, 11s, 3126},
        {true, 3000, 3000, 3, 60s, 3563},
        {true, 3500, 3500, 3, 122s,
         3500},  // two minutes since the first refusal, not yet since the last
        {true, 3500, 3500, 3, 123s, kNone}}},
      {"a refusal while probing starts the two minutes again",
       {{false, 8000, 8000, 8, 0s, 4501},
        {true, 4000, 4000, 4, 120s, kNone},
        {false, 8000, 8000, 8, 121s, 6251},
        {true, 4000, 4000, 4, 240s, 6251},
        {true, 4000, 4000, 4, 241s, kNone}}},
      {"one event refused alone lowers nothing",
       {{true, 1000, 1000, 8, 0s, kNone},
        {false, 5000, 5000, 1, 1s, kNone},
        {false, 500, 500, 1, 2s, kNone},
        {false, 8000, 8000, 8, 3s, 4938},
        {false, 300, 300, 1, 4s, 4938}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyLimit limit;
    const BodyLimit::Clock::time_point start = BodyLimit::Clock::time_point{} + 1h;
    for (const Answer& a : c.answers) {
      if (a.accepted) {
        limit.accepted(a.plain, a.wire, start + a.at);
      } else {
        limit.refused(a.plain, a.wire, a.events, start + a.at);
      }
      EXPECT_EQ(limit.batchCap(), a.capAfter) << a.at.count() << "s";
    }
  }
}

// An event alone never fits only when it is larger than a body the server took this run; while
// it has taken none (a limit below every event), it waits. A lower limit learnt later never
// erases that proof: the server has taken that much, and may again.
TEST(BodyLimitTest, AnEventNeverFitsOnlyPastTheLargestBodyTheServerTook) {
  const BodyLimit::Clock::time_point now{};
  BodyLimit limit;
  limit.refused(900, 900, 8, now);
  EXPECT_FALSE(limit.neverFits(900));

  limit.accepted(300, 300, now);
  EXPECT_TRUE(limit.neverFits(900));
  EXPECT_FALSE(limit.neverFits(300));

  limit.refused(2500, 2500, 8, now);
  limit.accepted(2000, 2000, now);
  limit.refused(250, 250, 2, now);  // the limit went down: the cap follows, the witness stays
  EXPECT_EQ(limit.smallestRefused(), 250u);
  EXPECT_EQ(limit.largestAccepted(), 2000u);
  EXPECT_FALSE(limit.neverFits(900));
  EXPECT_FALSE(limit.neverFits(2000));
  EXPECT_TRUE(limit.neverFits(2001));
}

}  // namespace
}  // namespace agent
