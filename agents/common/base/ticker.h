// Ticker: a periodic schedule measured from its start. The first tick falls due one period
// after start, the following ones on the same grid. Ticks that fall due while the owner is
// busy do not pile up: at most one is pending, so a slow step is followed by at most one
// immediate further step, and the schedule then goes on at the next grid point.
//
// It only computes deadlines; the owner waits for next() (for instance on a StopSignal),
// does its work and calls served(now). Pure, so tests give it time points of their own.
#pragma once

#include <chrono>

namespace agent {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start + period) {}

  // When the next tick falls due; at or before now when one is pending.
  Clock::time_point next() const { return next_; }

  // The tick due at next() was served; now is when its work ended.
  void served(Clock::time_point now) {
    next_ += period_;
    if (next_ <= now) {
      // Several fell due meanwhile: keep only the latest of them pending.
      next_ += ((now - next_) / period_) * period_;
    }
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace agent
