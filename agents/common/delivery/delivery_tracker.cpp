/*
 * Records which sequence numbers are still unacknowledged, as sorted runs that are never empty, so
 * a file's oldest pending offset is read from its first run. track extends the last run or opens a
 * new one; ack shrinks, splits or erases the run that holds a number. pending_ equals the sum of
 * the run lengths and decides when waitIdle may return true. Submitted, acknowledged and dropped
 * events are counted alongside, and counts separates the last two.
 */
#include "common/delivery/delivery_tracker.h"

#include <algorithm>

namespace agent {

DeliveryToken DeliveryTracker::track(uint64_t file, int64_t start, int64_t end) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t seq = nextSeq_++;
  // A new run also starts when the newest event is already acknowledged, because the last run then
  // ends below seq.
  if (!runs_.empty() && runs_.back().end == seq && runs_.back().file == file) {
    ++runs_.back().end;
  } else {
    runs_.push_back({seq, seq + 1, file, start});
  }
  ++pending_;
  ++counts_.submitted;
  return {this, seq, start, end};
}

void DeliveryTracker::ackLocked(const DeliveryToken& token) {
  uint64_t seq = token.seq;
  // The last run whose first number is not above seq.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), seq,
                             [](uint64_t s, const Run& r) { return s < r.first; });
  // With runs [5,8) and [10,12), 3 stops here, while 8 finds [5,8) and stops at the end check
  // below.
  if (it == runs_.begin()) return;
  --it;
  if (seq >= it->end) return;  // acknowledged before
  --pending_;
  ++counts_.accepted;
  if (it->end - it->first == 1) {
    runs_.erase(it);
  } else if (seq == it->first) {
    ++it->first;
    it->start = token.end;
  } else if (seq + 1 == it->end) {
    --it->end;
  } else {
    // Acknowledging 14 in [10,20) leaves [10,14) and [15,20). The tail is built first because it
    // needs the old end.
    Run tail{seq + 1, it->end, it->file, token.end};
    it->end = seq;
    runs_.insert(it + 1, tail);
  }
}

// Waiters are woken under the lock: once waitIdle returns, its caller may destroy the
// tracker, so the acknowledging thread must be done with it by then.
void DeliveryTracker::ack(const DeliveryToken& token) {
  if (token.tracker != this) return;
  std::lock_guard<std::mutex> lock(mu_);
  ackLocked(token);
  if (pending_ == 0) idle_.notify_all();
}

void DeliveryTracker::ack(std::span<const DeliveryToken> tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const DeliveryToken& t : tokens) {
    if (t.tracker == this) ackLocked(t);
  }
  if (pending_ == 0) idle_.notify_all();
}

void DeliveryTracker::setReadOffset(int64_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  readOffset_ = offset;
}

int64_t DeliveryTracker::safeOffset() const {
  // Called before locking: oldestPending takes mu_ itself, and the mutex is not recursive.
  std::optional<int64_t> oldest = oldestPending(0);
  std::lock_guard<std::mutex> lock(mu_);
  return oldest.value_or(readOffset_);
}

bool DeliveryTracker::waitIdle(const StopSignal& stop, std::chrono::milliseconds poll) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Pending events are checked before the stop signal, so an idle tracker gives true even after a
  // stop.
  while (pending_ != 0) {
    if (stop.raised()) return false;
    idle_.wait_for(lock, poll);
  }
  return true;
}

std::optional<int64_t> DeliveryTracker::oldestPending(uint64_t file) const {
  std::lock_guard<std::mutex> lock(mu_);
  // A file's runs are in line order, so its first run starts lowest.
  for (const Run& r : runs_) {
    if (r.file == file) return r.start;
  }
  return std::nullopt;
}

size_t DeliveryTracker::pending(uint64_t file) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Run& r : runs_) {
    if (r.file == file) n += r.end - r.first;
  }
  return n;
}

DeliveryTracker::Counts DeliveryTracker::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  Counts c = counts_;
  // Of 10 acknowledged events with 2 dropped, 8 count as accepted. The min keeps the result from
  // wrapping when a drop is noted but not yet acknowledged.
  c.accepted -= std::min(c.accepted, c.dropped);
  return c;
}

void DeliveryTracker::noteDropped(const DeliveryToken& token) {
  if (token.tracker != this) return;
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.dropped;
}

size_t DeliveryTracker::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

size_t DeliveryTracker::runs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_.size();
}

}  // namespace agent
