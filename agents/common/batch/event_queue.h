// EventQueue: the bounded first-in first-out queue between the sources (any number of
// producers) and the batcher's loop (one consumer).
//
// A producer waits in pushOrGiveUp while the queue is full, for as long as the producer's
// keepWaiting says to (the sources give up at their stop signal). The consumer never
// waits in take; it waits in waitUntil for events, a deadline or a wake() from another
// thread (the stop signal, room freed downstream), whichever comes first. Slots are made as
// the queue first fills, so a large room costs memory only once events pile up.
//
// Who wakes whom. Four kinds of thread meet around this queue:
// - the sources, one thread each (filter log, EVE): they read lines, track each event with
//   their DeliveryTracker and hand it over with Batcher::SubmitOrGiveUp (a push);
// - the batcher's loop (Batcher::Run driving BatchLoop), the one consumer;
// - the sender's thread (Sender, driving its SendSchedule and libcurl);
// - the main thread, which waits for signals: it reads the status (counts, trackers, the
//   sender's stats) and runs the stop sequence.
//
// - Loop, each turn: serve the ticks that are due; take up to a chunk of events while the
//   sender has room (BatchOutlet::hasRoom: below four held batches per transfer the limit
//   allows, at most maxHeldBatches (48) and the bytes in proportion, at most maxHeldBytes
//   (6 MiB)), flushing at batch_size, at max_batch_bytes or at the body limit learnt from
//   the server (Sender::sendBatch); then waitUntil(next tick, eventsWanted): enough events
//   to fill the batch (at most a chunk), or 0 while the sender has no room. At the tick,
//   events short of that count join the tick's flush.
// - Source -> loop: push signals the waiting loop only when the count reaches exactly what
//   it asked for, so a flood costs one wake-up per chunk, and none while it asked for 0.
// - Loop -> sources: take wakes the producers waiting for room, when there are any.
// - Loop -> sender: sendBatch counts the batch as held at once (so hasRoom is right at the
//   loop's next look) and wakes the sender's curl_multi_poll, unless the sender's thread
//   is not polling (it looks at its inbox before it sleeps) or every transfer slot is
//   busy (the end of a transfer wakes it then anyway). sendHeartbeat always wakes it.
// - Sender -> loop: an accepted (or dropped) batch frees room, and the sender (through the
//   onRoom callback the Batcher gives it) calls wakeUnlessWaitingForEvents. A loop that
//   asked for events had room and needs no news; a loop at the bound (asking for 0) is
//   woken and takes events again. The room itself changes on two threads: held batches
//   grow on the loop's (sendBatch) and shrink on the sender's (done); the allowed room
//   grows and shrinks on the sender's, with the limit of transfers (halved on overload or
//   slower answers). A shrinking room needs no wake-up: the loop sees it at its next look
//   and, at worst, hands over one batch beyond it (see BatchLoop). A growing room or fewer
//   held batches come with the onRoom call, after the change, so a loop that saw no room
//   cannot miss it while it goes to wait: a wake before the wait is kept (woken_) and ends
//   that wait at once.
// - Sender -> trackers: an accepted batch acknowledges its events (DeliveryTracker::ack,
//   on the sender's thread), a dropped event is noted as dropped; each source asks its
//   tracker for the oldest line still pending when it saves its position, so a position
//   is saved only once the server holds every event before it. Nobody here waits on a
//   tracker.
// - Stop (main thread): the stop signal is raised for the sources, which end their waits
//   in SubmitOrGiveUp (keepWaiting says no); then Batcher::Stop raises the batcher's own signal and
//   wake()s the loop, which collects a last chunk (room permitting), flushes and returns.
//   Transfers under way are not waited for: the process ends, and events not accepted
//   were never counted in the saved offsets, so the next start reads their lines again.
//
// So at the bound nothing spins: the loop sleeps until a tick or freed room, the queue
// fills, and the sources sleep in pushOrGiveUp until the loop takes again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/event/event.h"

namespace agent {

class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventQueue(size_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Puts the event at the tail, waiting while the queue is full; while it stays full,
  // keepWaiting is called every `period` (without the lock), and when it says no the event
  // is left with the caller and the result is false.
  bool pushOrGiveUp(Event& event, const std::function<bool()>& keepWaiting,
                    std::chrono::milliseconds period);

  // Moves up to `max` events from the head to the end of `out`; never waits.
  size_t take(std::vector<Event>& out, size_t max);

  // Spent events, for the sources to fill again rather than allocate new ones: the
  // consumer gives back those it has written (emptied, `used` left empty), a source takes
  // up to `max` (each emptied) to the end of `out`. Events whose storage has grown large,
  // and those beyond the number kept, are let go.
  void giveBack(std::vector<Event>& used);
  size_t takeSpares(std::vector<Event>& out, size_t max);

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

  // For testing: the same push without a way to give up, waiting for ever while the queue
  // is full.
  void pushWaitingForever(Event event);

 private:
  void growLocked();

  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable ready_;
  std::vector<std::optional<Event>> slots_;  // a ring, grown up to capacity_
  std::vector<Event> spares_;
  size_t head_ = 0;
  size_t count_ = 0;
  const size_t capacity_;
  size_t waitingProducers_ = 0;
  bool consumerWaiting_ = false;
  size_t consumerWants_ = 0;  // while waiting: the count that ends the wait
  bool woken_ = false;
};

}  // namespace agent
