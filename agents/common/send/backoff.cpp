/*
 * Computes retry pauses by interpolating between two bounds; only Backoff keeps state, its current
 * step.
 */
#include "common/send/backoff.h"

#include <algorithm>

namespace agent {

namespace {

std::chrono::nanoseconds between(std::chrono::nanoseconds low, std::chrono::nanoseconds high,
                                 double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const auto span = static_cast<double>((high - low).count());
  auto pause = low + std::chrono::nanoseconds(static_cast<int64_t>(span * fraction));
  if (pause >= std::chrono::milliseconds(1) && pause != low) {
    // Flooring can drop below low, which then wins: halfway from 1.5ms to 1.6ms floors to 1ms and
    // returns 1.5ms.
    pause = std::max<std::chrono::nanoseconds>(
        low, std::chrono::floor<std::chrono::milliseconds>(pause));
  }
  return std::min(pause, std::max(low, high));
}

}  // namespace

std::chrono::nanoseconds Backoff::next(double fraction) {
  const std::chrono::nanoseconds step = current_;
  // Comparing with half of max avoids overflow in the doubling: with a max of 60s, 32s goes
  // straight to 60s.
  current_ = current_ > max_ / 2 ? max_ : std::min(current_ * 2, max_);
  if (step >= max_) return between(max_ / 2, max_, 1.0 - fraction);  // 0: max itself
  return between(step, current_, fraction);
}

std::chrono::nanoseconds spreadAbove(std::chrono::nanoseconds step, double fraction) {
  return between(step, step + step / 4, fraction);
}

}  // namespace agent
