// BodyLimit: what this run has learnt of the server's limit on a request body, from the
// answers to event batches: the largest body it accepted and the smallest it refused as too
// large (413), both in bytes as sent (compressed, when they are). Heartbeats tell nothing:
// they are far smaller than any event.
//
// The limit lies between the two. Batches are cut to a cap between them, a little past
// halfway while the gap is wide (a refusal at the cap narrows it from above, an acceptance from
// below) and at the largest accepted once it is narrow, so a limit costs a few refusals while it is
// learnt and none per batch after. A refusal at or below a size accepted before, or an acceptance
// at or above a size refused before, means the limit moved: what it contradicts is forgotten.
//
// A single event refused can never be delivered only when the server has taken a larger
// body than it: then the limit is real and below the event. Otherwise the limit may be
// below every event (a proxy set too low), and the event must wait for it to be raised.
//
// Sizes as sent map to sizes as written by the ratio of the last body seen. A plain value,
// driven by the sender's thread.
#pragma once

#include <cstddef>
#include <limits>

namespace agent {

class BodyLimit {
 public:
  void accepted(size_t plain, size_t wire);
  void refused(size_t plain, size_t wire);

  // The most bytes, as written, that a batch's body should hold; no bound while nothing is
  // refused.
  size_t batchCap() const;
  // Whether one event alone, refused at `wire` bytes as sent, will never be taken.
  bool neverFits(size_t wire) const { return largestAccepted_ > 0 && wire > largestAccepted_; }

  size_t largestAccepted() const { return largestAccepted_; }  // 0: none yet
  size_t smallestRefused() const { return smallestRefused_; }  // 0: none

 private:
  void noteRatio(size_t plain, size_t wire);

  size_t largestAccepted_ = 0;
  size_t smallestRefused_ = 0;
  double plainPerWire_ = 1.0;
};

}  // namespace agent
