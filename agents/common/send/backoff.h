// Backoff: the pause between a batch's send attempts. Its steps start at `first` and double
// after each use up to `max`: 1s, 2s, 4s, 8s, 16s, 32s, then 1m0s for ever by default.
//
// Each pause is drawn by a fraction in [0, 1) from between its step and the next (1-2s, 2-4s,
// ... 32s-1m0s) and, at the top, from between half of max and max (30s-1m0s): never shorter
// than first, never longer than max, and batches or agents that failed together do not retry
// in step. Fraction 0 gives the steps themselves. Pauses of a millisecond or more are whole
// milliseconds, so that log lines stay short. A plain value, so tests walk the schedule
// without waiting.
#pragma once

#include <chrono>

namespace agent {

class Backoff {
 public:
  Backoff(std::chrono::nanoseconds first, std::chrono::nanoseconds max)
      : first_(first), current_(first), max_(max) {}

  // The pause to wait now; the following step is twice as long, up to max.
  std::chrono::nanoseconds next(double fraction = 0);
  // Back to the first step.
  void reset() { current_ = first_; }

 private:
  std::chrono::nanoseconds first_;
  std::chrono::nanoseconds current_;
  std::chrono::nanoseconds max_;
};

// A pause of `step` spread by `fraction` as Backoff::next does, for a step the server chose:
// between step and a quarter more.
std::chrono::nanoseconds spreadAbove(std::chrono::nanoseconds step, double fraction);

}  // namespace agent
