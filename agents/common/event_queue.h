// EventQueue: the bounded first-in first-out queue between the sources (any number of
// producers) and the batcher's loop (one consumer).
//
// A producer waits in push while the queue is full, with no time limit. The consumer never
// waits in take; it waits in waitUntil for events, a deadline or a wake() from another
// thread (the stop signal, room freed downstream), whichever comes first. Slots are made as
// the queue first fills, so a large room costs memory only once events pile up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/event.h"

namespace agent {

class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventQueue(size_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Puts the event at the tail, waiting while the queue is full.
  void push(Event event);

  // The same, except that while the queue stays full, keepWaiting is called every
  // `period` (without the lock); when it says no, the event is left with the caller and
  // the result is false.
  bool push(Event& event, const std::function<bool()>& keepWaiting,
            std::chrono::milliseconds period);

  // Moves up to `max` events from the head to the end of `out`; never waits.
  size_t take(std::vector<Event>& out, size_t max);

  // Consumer side: returns at the deadline, after a wake(), or once the queue holds
  // `wantEvents` events (0: events are not wanted; more than the capacity: a full queue).
  // Producers wake the consumer only at that count, so a flood costs one wake-up per
  // `wantEvents` events rather than one per event. A wake() before the wait is not lost.
  void waitUntil(Clock::time_point deadline, size_t wantEvents);

  // Ends the consumer's current or next wait.
  void wake();

  // The same, except for a consumer that is waiting for events: it has no use for the
  // news (room freed downstream, say) and sleeps on without a wake-up.
  void wakeUnlessWaitingForEvents();

  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  void growLocked();

  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable ready_;
  std::vector<std::optional<Event>> slots_;  // a ring, grown up to capacity_
  size_t head_ = 0;
  size_t count_ = 0;
  const size_t capacity_;
  size_t waitingProducers_ = 0;
  bool consumerWaiting_ = false;
  size_t consumerWants_ = 0;  // while waiting: the count that ends the wait
  bool woken_ = false;
};

}  // namespace agent
