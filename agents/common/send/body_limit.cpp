#include "common/send/body_limit.h"

#include <algorithm>

namespace agent {

void BodyLimit::noteRatio(size_t plain, size_t wire) {
  if (plain > 0 && wire > 0) plainPerWire_ = static_cast<double>(plain) / static_cast<double>(wire);
}

void BodyLimit::accepted(size_t plain, size_t wire, Clock::time_point now) {
  noteRatio(plain, wire);
  largestAccepted_ = std::max(largestAccepted_, wire);
  acceptedUnderCap_ = std::max(acceptedUnderCap_, wire);
  if (smallestRefused_ == 0) return;
  // Raised, or taken under the cap long enough to try the batches' own size again.
  if (wire >= smallestRefused_ || now - lastRefused_ >= kProbeAfter) smallestRefused_ = 0;
}

void BodyLimit::refused(size_t plain, size_t wire, size_t events, Clock::time_point now) {
  if (events < 2) return;
  noteRatio(plain, wire);
  lastRefused_ = now;
  if (smallestRefused_ == 0 || wire < smallestRefused_) smallestRefused_ = wire;
  if (wire <= acceptedUnderCap_) acceptedUnderCap_ = 0;  // lowered
}

size_t BodyLimit::batchCap() const {
  if (smallestRefused_ == 0) return std::numeric_limits<size_t>::max();
  const size_t low =
      acceptedUnderCap_;  // below smallestRefused_: a refusal at or under it resets it
  const size_t gap = smallestRefused_ - low;
  // A little past the middle, so that the halves of a refused body are not cut again.
  const size_t wire = gap > smallestRefused_ / 8 ? low + gap / 2 + gap / 16 + 1 : low;
  const double plain = static_cast<double>(wire) * plainPerWire_;
  return std::max<size_t>(static_cast<size_t>(plain), 1);
}

}  // namespace agent
