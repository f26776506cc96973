// BatchLoop: what the batcher's loop decides, one step at a time and with the time given,
// so that tests drive it tick by tick without threads or waiting.
//
// A step acts on every tick that is due (a batch tick flushes the buffer, a heartbeat tick
// starts a heartbeat), then takes at most one chunk of events from the queue, flushing
// whenever the buffer reaches batch_size. Ticks are measured from the start; the first
// comes one period after it, a flush by count does not move them, and late ticks do not
// pile up. Events are taken only while the outlet has room for another batch, so at the
// bound the queue fills and the sources wait. A flush writes the batch's JSON once and
// keeps only that body and the events' delivery tokens; an empty buffer sends nothing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/event.h"
#include "common/event_queue.h"
#include "common/sender.h"
#include "common/ticker.h"

namespace agent {

class BatchLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // The most events taken in one step: between chunks the loop looks at the time and at
  // the stop signal, so a flood of events holds back neither.
  static constexpr size_t kChunk = 256;

  BatchLoop(EventQueue& in, BatchOutlet& out, size_t batchSize, Clock::duration batchInterval,
            Clock::duration heartbeatInterval, Clock::time_point start);

  void step(Clock::time_point now);

  // The stop: hands over the buffer, if it holds anything, and leaves the queue alone.
  void finish() { flush(); }

  // The next tick of either kind: the latest time for the next step.
  Clock::time_point nextTick() const;

  // Whether the next step would take events (false at the bound of held batches).
  bool wantsEvents() const { return out_.hasRoom(); }

  // How many queued events are worth a step before the next tick: enough to fill the
  // batch, at most a chunk; 0 at the bound of held batches.
  size_t eventsWanted() const {
    return out_.hasRoom() ? std::min(kChunk, batchSize_ - buf_.size()) : 0;
  }

  // Takes up to a chunk of queued events into the buffer (flushing it when full) and
  // serves no tick. Events that did not reach eventsWanted() wait in the queue; the
  // batcher collects them before a tick and before its stop, so they go with that flush.
  void collect();

  size_t buffered() const { return buf_.size(); }

 private:
  void flush();

  EventQueue& in_;
  BatchOutlet& out_;
  size_t batchSize_;
  Ticker ticker_;
  Ticker hbTicker_;
  std::vector<Event> buf_;
};

}  // namespace agent
