#include "common/send/backoff.h"

#include <algorithm>

namespace agent {

std::chrono::nanoseconds Backoff::next() {
  std::chrono::nanoseconds pause = current_;
  current_ = current_ > max_ / 2 ? max_ : std::min(current_ * 2, max_);
  return pause;
}

}  // namespace agent
