/*
 * Passes events from many producers to one consumer through a ring of slots under one mutex, with
 * separate conditions for room and for events. pushOrGiveUp adds at head_ + count_ and take
 * removes at head_; the number of waiting producers and the count the consumer wants let each side
 * skip needless signals. Spent events travel back through giveBack and takeSpares, so their
 * storage is used again. waitUntil ends on the deadline, enough events or woken_, which it clears
 * on its way out.
 */
#include "common/batch/event_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace agent {

namespace {
constexpr size_t kFirstSlots = 64;
// consumerWants_ of a wait that wants no events: no count reaches it.
constexpr size_t kNoEvents = static_cast<size_t>(-1);
// Spent events kept for reuse: about a chunk of the batcher's loop, each of the size of a
// firewall event or a little more. A larger one (a long line's) is let go.
constexpr size_t kMaxSpares = 256;
constexpr size_t kMaxSpareBytes = 4096;
}  // namespace

EventQueue::EventQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

// Called only when the ring is full but still below capacity_, so the new size is larger: a
// capacity of 100 gives 64 slots, then 100. The events are laid out from slot 0 in queue order, so
// head_ can restart there.
void EventQueue::growLocked() {
  size_t size = std::min(capacity_, std::max(kFirstSlots, slots_.size() * 2));
  std::vector<std::optional<Event>> grown(size);
  for (size_t i = 0; i < count_; ++i) {
    grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
  }
  slots_.swap(grown);
  head_ = 0;
}

void EventQueue::pushWaitingForever(Event event) {
  (void)pushOrGiveUp(event, {}, std::chrono::milliseconds(0));
}

bool EventQueue::pushOrGiveUp(Event& event, const std::function<bool()>& keepWaiting,
                              std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mu_);
  while (count_ == capacity_) {
    ++waitingProducers_;
    if (!keepWaiting) {
      notFull_.wait(lock, [&] { return count_ < capacity_; });
    } else if (!notFull_.wait_for(lock, period, [&] { return count_ < capacity_; })) {
      lock.unlock();
      bool goOn = keepWaiting();
      lock.lock();
      // Room that appeared while the lock was released wins over a no: the event is then queued.
      if (!goOn && count_ == capacity_) {
        --waitingProducers_;
        return false;
      }
    }
    --waitingProducers_;
  }
  if (count_ == slots_.size()) growLocked();
  slots_[(head_ + count_) % slots_.size()].emplace(std::move(event));
  ++count_;
  // Equality gives one signal per wait: if 256 are wanted, the 256th event signals and the 257th
  // does not. A count already reached ends waitUntil without a signal.
  bool notify = consumerWaiting_ && count_ == consumerWants_;
  lock.unlock();
  if (notify) ready_.notify_one();
  return true;
}

size_t EventQueue::take(std::vector<Event>& out, size_t max) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t n = std::min(max, count_);
  for (size_t i = 0; i < n; ++i) {
    std::optional<Event>& slot = slots_[head_];
    out.push_back(std::move(*slot));
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
  }
  count_ -= n;
  bool notify = n > 0 && waitingProducers_ > 0;
  lock.unlock();
  if (notify) notFull_.notify_all();
  return n;
}

void EventQueue::giveBack(std::vector<Event>& used) {
  // Emptied and sorted out before the lock: let go of what is not kept outside it too.
  std::erase_if(used, [](const Event& e) { return e.capacity() > kMaxSpareBytes; });
  for (Event& e : used) e.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The inner min keeps the unsigned subtraction from wrapping. With 250 spares held and 20
    // given back, 6 are kept and the other 14 are freed after the lock is released.
    const size_t keep = std::min(used.size(), kMaxSpares - std::min(kMaxSpares, spares_.size()));
    std::move(used.begin(), used.begin() + static_cast<ptrdiff_t>(keep),
              std::back_inserter(spares_));
  }
  used.clear();
}

size_t EventQueue::takeSpares(std::vector<Event>& out, size_t max) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = std::min(max, spares_.size());
  std::move(spares_.end() - static_cast<ptrdiff_t>(n), spares_.end(), std::back_inserter(out));
  spares_.resize(spares_.size() - n);
  return n;
}

void EventQueue::waitUntil(Clock::time_point deadline, size_t wantEvents) {
  std::unique_lock<std::mutex> lock(mu_);
  const size_t wants = wantEvents == 0 ? 0 : std::min(wantEvents, capacity_);
  consumerWaiting_ = true;
  consumerWants_ = wants == 0 ? kNoEvents : wants;
  ready_.wait_until(lock, deadline, [&] { return woken_ || (wants > 0 && count_ >= wants); });
  consumerWaiting_ = false;
  woken_ = false;
}

void EventQueue::wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  ready_.notify_one();
}

void EventQueue::wakeUnlessWaitingForEvents() {
  bool notify;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (consumerWaiting_ && consumerWants_ != kNoEvents) return;
    woken_ = true;
    // A consumer that is not waiting needs no signal: woken_ stays set and ends its next wait at
    // once.
    notify = consumerWaiting_;
  }
  if (notify) ready_.notify_one();
}

size_t EventQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

}  // namespace agent
