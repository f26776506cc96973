/*
 * Keeps one entry per event in sequence order, with the entry for seq at index seq - firstSeq_ of
 * pending_. Acknowledgements mark entries in any order, and ackLocked removes finished ones from
 * the front, so a non-empty deque begins with an unacknowledged event. safeOffset relies on that;
 * pending and waitIdle use unacked_ instead, since marked entries can remain behind the front.
 */
#include "common/delivery_tracker.h"

namespace agent {

DeliveryToken DeliveryTracker::track(int64_t start, int64_t end) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.push_back({start, false});
  ++unacked_;
  return {this, nextSeq_++, start, end};
}

void DeliveryTracker::ackLocked(uint64_t seq) {
  if (seq < firstSeq_ || seq >= nextSeq_) return;  // from before a reset
  Pending& p = pending_[seq - firstSeq_];
  if (p.acked) return;
  p.acked = true;
  --unacked_;
  // With 5, 6 and 7 pending, acknowledging 6 only marks it; acknowledging 5 then removes both, and
  // firstSeq_ becomes 7.
  while (!pending_.empty() && pending_.front().acked) {
    pending_.pop_front();
    ++firstSeq_;
  }
}

// Waiters are woken under the lock: once waitIdle returns, its caller may destroy the
// tracker, so the acknowledging thread must be done with it by then.
void DeliveryTracker::ack(const DeliveryToken& token) {
  if (token.tracker != this) return;
  std::lock_guard<std::mutex> lock(mu_);
  ackLocked(token.seq);
  if (unacked_ == 0) idle_.notify_all();
}

void DeliveryTracker::ack(std::span<const DeliveryToken> tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const DeliveryToken& t : tokens) {
    if (t.tracker == this) ackLocked(t.seq);
  }
  if (unacked_ == 0) idle_.notify_all();
}

void DeliveryTracker::setReadOffset(int64_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  readOffset_ = offset;
}

int64_t DeliveryTracker::safeOffset() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.empty() ? readOffset_ : pending_.front().start;
}

size_t DeliveryTracker::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unacked_;
}

bool DeliveryTracker::waitIdle(const StopSignal& stop, std::chrono::milliseconds poll) const {
  std::unique_lock<std::mutex> lock(mu_);
  while (unacked_ != 0) {
    if (stop.raised()) return false;
    idle_.wait_for(lock, poll);
  }
  return true;
}

void DeliveryTracker::reset(int64_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.clear();
  // Numbering goes on across a reset, so tokens handed out earlier fall below firstSeq_ and are
  // ignored.
  firstSeq_ = nextSeq_;
  unacked_ = 0;
  readOffset_ = offset;
}

}  // namespace agent
