// Backoff: the pause between a batch's send attempts. It starts at `first` and doubles
// after each use up to `max`: 1s, 2s, 4s, 8s, 16s, 32s, then 1m0s for ever by default.
// A plain value, so tests walk the schedule without waiting.
#pragma once

#include <chrono>

namespace agent {

class Backoff {
 public:
  Backoff(std::chrono::nanoseconds first, std::chrono::nanoseconds max)
      : current_(first), max_(max) {}

  // The pause to wait now; the following one is twice as long, up to max.
  std::chrono::nanoseconds next();

 private:
  std::chrono::nanoseconds current_;
  std::chrono::nanoseconds max_;
};

}  // namespace agent
