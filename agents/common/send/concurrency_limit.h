// ConcurrencyLimit: how many requests may be under way at once, adapted to what the server
// takes (additive increase, multiplicative decrease). It is told of each answer with the time
// it came and keeps no clock and no thread of its own, so it is driven step by step.
//
// The answer time's floor is the least time seen over the last window of answers: `window`
// answers or `windowTime`, whichever ends first (so it follows a server that got slower for
// good within seconds, however few answers come while it is slow). An accepted answer that came
// within the tolerance of the floor, while the limit was all in use, adds 1/limit: one request more
// per round of answers. The limit is halved on overload (429, 503, a timeout) and when the smoothed
// answer time rises past the tolerance: the server is queueing. After a halving the next `limit`
// answers (those to requests started before it, accepted or not) are not held against the new
// limit, so a refusing server halves it once a round, down to min.
//
// The limit stays within [min, max]; it starts at `initial`. While a server answers faster
// than the requests come, the limit is never all in use and does not grow.
#pragma once

#include <chrono>
#include <cstddef>

namespace agent {

struct ConcurrencyLimitOptions {
  size_t min = 1;
  size_t initial = 4;
  size_t max = 32;
  // An answer is near the floor within floor * riseFactor + slack; the smoothed answer time
  // past that is a rise.
  double riseFactor = 2.0;
  std::chrono::nanoseconds slack = std::chrono::milliseconds(1);
  size_t window = 64;  // answers over which the floor is the least seen ...
  std::chrono::nanoseconds windowTime = std::chrono::seconds(5);  // ... or this long
};

class ConcurrencyLimit {
 public:
  explicit ConcurrencyLimit(ConcurrencyLimitOptions options = {});

  size_t limit() const { return limit_; }

  // An accepted answer after `answerTime`; `limited` when the request started with every
  // slot of the limit in use (or, with it, all in use).
  void accepted(std::chrono::nanoseconds answerTime, bool limited,
                std::chrono::steady_clock::time_point now);
  // A sign of overload: 429, 503 or a timeout.
  void overloaded();

 private:
  void decrease();
  std::chrono::nanoseconds tolerance() const;

  ConcurrencyLimitOptions options_;
  size_t limit_;
  size_t earned_ = 0;  // answers towards the next request: one more per `limit_` of them
  std::chrono::nanoseconds floor_{0};      // 0: none seen yet
  std::chrono::nanoseconds windowMin_{0};  // the least of the current window
  size_t windowCount_ = 0;
  std::chrono::steady_clock::time_point windowStart_{};
  double smoothed_ = 0;  // answer time in nanoseconds, smoothed over about 8 answers
  size_t settling_ = 0;  // answers still to pass over after a halving
};

}  // namespace agent
