// BodyLimit: what this run has learnt of the server's limit on a request body, from the
// answers to event batches: the largest body it accepted and the smallest it refused as too
// large (413), both in bytes as sent (compressed, when they are). Heartbeats tell nothing:
// they are far smaller than any event.
//
// The limit lies between the two. Batches are cut to a cap between them, a little past
// halfway while the gap is wide (a refusal at the cap narrows it from above, an acceptance from
// below) and at the largest accepted once it is narrow, so a limit costs a few refusals while it is
// learnt and none per batch after. A refusal at or below a size accepted since the last
// refusal, or an acceptance at or above a size refused, means the limit moved: what it
// contradicts is forgotten for the cap.
//
// A limit may go down for a while (a proxy reloaded with a lower one, then back): once batches
// under the cap have been accepted for kProbeAfter since the last refusal, the refused size is
// forgotten and batches go at their own size again. A probe costs at most one refusal per
// kProbeAfter while the limit stays low. Only a batch of several events lowers the cap: one
// event refused alone says nothing of batches of several (a poisoned line, a limit per event).
//
// The largest body accepted this run is kept whatever is refused later: it is the proof that
// the server has taken that much. A single event refused can never be delivered only when it
// is larger than that witness; at or below it, the limit may come back up (a proxy that flaps),
// and the event must wait for it.
//
// Sizes as sent map to sizes as written by the ratio of the last body seen. A plain value,
// driven by the sender's thread with the time of each answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>

namespace agent {

class BodyLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kProbeAfter{2};

  void accepted(size_t plain, size_t wire, Clock::time_point now);
  // `events`: how many the refused body held.
  void refused(size_t plain, size_t wire, size_t events, Clock::time_point now);

  // The most bytes, as written, that a batch's body should hold; no bound while nothing is
  // refused (or the refusal is forgotten).
  size_t batchCap() const;
  // Whether one event alone, refused at `wire` bytes as sent, is past every body the server took.
  bool neverFits(size_t wire) const { return largestAccepted_ > 0 && wire > largestAccepted_; }

  size_t largestAccepted() const { return largestAccepted_; }  // this run; 0: none yet
  size_t smallestRefused() const { return smallestRefused_; }  // 0: none, or forgotten

 private:
  void noteRatio(size_t plain, size_t wire);

  size_t largestAccepted_ = 0;
  size_t acceptedUnderCap_ = 0;  // the largest accepted that the refused size does not contradict
  size_t smallestRefused_ = 0;
  Clock::time_point lastRefused_{};
  double plainPerWire_ = 1.0;
};

}  // namespace agent
