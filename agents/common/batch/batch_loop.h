// BatchLoop: what the batcher's loop decides, one step at a time and with the time given,
// so that tests drive it tick by tick without threads or waiting.
//
// A step acts on every tick that is due (a batch tick flushes the batch, a heartbeat tick
// starts a heartbeat), then takes at most one chunk of events from the queue. Ticks are
// measured from the start; the first comes one period after it, a flush by count or size
// does not move them, and late ticks do not pile up.
//
// Each event's JSON is written into the batch as the event is taken (BatchWriter), so the
// batch's size is known as it grows; once a chunk is written its events go back to the
// queue as spares (EventQueue::giveBack), for the sources to fill again. A batch is
// flushed when it holds batch_size events, when it reaches maxBatchBytes, or when the next
// event would take its body past maxBatchBytes (that event then starts the next batch); one
// event larger than maxBatchBytes goes alone in its batch. An empty batch sends nothing.
// Once the server has refused a body as too large, the outlet's cap (bodyBytesCap) bounds
// batches as maxBatchBytes does, when it is the lower.
//
// Events are taken only while the outlet has room for another batch, so at the bound the
// queue fills and the sources wait. A chunk can fill several batches by size: the loop stops
// writing once a flush leaves the outlet without room, and keeps the rest of the chunk for
// the next step with room (hasTaken()). So a step hands over at most one batch beyond the
// bound, or two when an event that alone passes maxBatchBytes ends a partly filled batch.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "common/base/ticker.h"
#include "common/batch/batch.h"
#include "common/batch/batch_outlet.h"
#include "common/batch/event_queue.h"
#include "common/event/event.h"

namespace agent {

class BatchLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // The most events taken in one step: between chunks the loop looks at the time and at
  // the stop signal, so a flood of events holds back neither.
  static constexpr size_t kChunk = 256;

  BatchLoop(EventQueue& in, BatchOutlet& out, size_t batchSize, size_t maxBatchBytes,
            Clock::duration batchInterval, Clock::duration heartbeatInterval,
            Clock::time_point start, BodyPool* pool = nullptr);

  void step(Clock::time_point now);

  // The stop: hands over the batch, if it holds anything, and leaves the queue (and events
  // taken but not yet written) alone.
  void finish() { flush(); }

  // The next tick of either kind: the latest time for the next step.
  Clock::time_point nextTick() const;

  // Whether the next step would take events (false at the bound of held batches).
  bool wantsEvents() const { return out_.hasRoom(); }

  // Whether events taken from the queue wait to be written (kept at the bound); a step with
  // room writes them before it takes any more.
  bool hasTaken() const { return next_ < taken_.size(); }

  // How many queued events are worth a step before the next tick: enough to fill the
  // batch, at most a chunk; 0 at the bound of held batches.
  size_t eventsWanted() const {
    return out_.hasRoom() ? std::min(kChunk, batchSize_ - writer_.events()) : 0;
  }

  // Writes the events kept from the last chunk, or else takes up to a chunk of queued
  // events, flushing batches as they fill; serves no tick. Events that did not reach
  // eventsWanted() wait in the queue; the batcher collects them before a tick and before
  // its stop, so they go with that flush.
  void collect();

  // Events written into the batch not yet handed over.
  size_t buffered() const { return writer_.events(); }

 private:
  // Writes the event into the batch; true when that handed a batch over.
  bool add(const Event& event);
  void flush();

  EventQueue& in_;
  BatchOutlet& out_;
  size_t batchSize_;
  size_t maxBatchBytes_;
  Ticker ticker_;
  Ticker hbTicker_;
  BatchWriter writer_;
  std::vector<Event> taken_;  // the last chunk taken; those from next_ on are not yet written
  size_t next_ = 0;
};

}  // namespace agent
