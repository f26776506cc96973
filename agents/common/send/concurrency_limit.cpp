#include "common/send/concurrency_limit.h"

#include <algorithm>

namespace agent {

ConcurrencyLimit::ConcurrencyLimit(ConcurrencyLimitOptions options) : options_(options) {
  options_.min = std::max<size_t>(options_.min, 1);
  options_.max = std::max(options_.max, options_.min);
  options_.window = std::max<size_t>(options_.window, 1);
  options_.windowTime = std::max(options_.windowTime, std::chrono::nanoseconds(1));
  limit_ = std::clamp(options_.initial, options_.min, options_.max);
}

std::chrono::nanoseconds ConcurrencyLimit::tolerance() const {
  return std::chrono::nanoseconds(
             static_cast<int64_t>(static_cast<double>(floor_.count()) * options_.riseFactor)) +
         options_.slack;
}

void ConcurrencyLimit::accepted(std::chrono::nanoseconds answerTime, bool limited,
                                std::chrono::steady_clock::time_point now) {
  answerTime = std::max(answerTime, std::chrono::nanoseconds(1));
  if (windowCount_ == 0) windowStart_ = now;
  if (windowCount_ == 0 || answerTime < windowMin_) windowMin_ = answerTime;
  if (floor_.count() == 0 || answerTime < floor_) floor_ = answerTime;
  if (++windowCount_ >= options_.window || now - windowStart_ >= options_.windowTime) {
    floor_ = windowMin_;  // the floor may rise, once a whole window saw nothing lower
    windowCount_ = 0;
  }
  const auto t = static_cast<double>(answerTime.count());
  smoothed_ = smoothed_ == 0 ? t : smoothed_ + (t - smoothed_) / 8;

  if (settling_ > 0) {
    --settling_;
    return;
  }
  if (smoothed_ > static_cast<double>(tolerance().count())) {
    decrease();
    return;
  }
  if (limited && answerTime <= tolerance() && limit_ < options_.max) {
    if (++earned_ >= limit_) {
      earned_ = 0;
      ++limit_;
    }
  }
}

void ConcurrencyLimit::overloaded() {
  if (settling_ > 0) {
    --settling_;  // the same round, already answered by a halving
    return;
  }
  decrease();
}

void ConcurrencyLimit::decrease() {
  // The requests under way were started under the old limit: pass over their answers.
  settling_ = limit_;
  limit_ = std::max(options_.min, limit_ / 2);
  earned_ = 0;
  // Start the smoothing afresh, so that one slow spell is not counted twice.
  smoothed_ = 0;
}

}  // namespace agent
