// Batcher: gathers submitted events into batches, by count, by size (max_batch_bytes of
// body) and by time, and hands each batch to the sender, which posts it and retries it until
// the server accepts it (splitting one refused as too large); starts a heartbeat at a fixed
// interval. Its loop never waits on the network.
//
// Memory is bounded: a queue of 4 x batch_size events between the sources and the loop,
// a chunk of them taken by the loop, the batch being written (about max_batch_bytes, or
// one event larger than that), and at most maxHeldBatches batches, or about maxHeldBytes
// of their bodies, held by the sender (posting or waiting for a retry).
// At that bound the loop stops taking events, the queue fills and SubmitOrGiveUp waits, so
// unread lines stay on disk; the loop still serves its ticks, heartbeats and the stop signal.
//
// Stop ends the loop after a last collect (the events kept from the last chunk, or else up
// to one more chunk of the queue, while the sender has room) and a flush of the batch;
// events still in the queue after that are not sent. The sends under way are not ended:
// they go on until the Batcher is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "common/base/config.h"
#include "common/base/stop_signal.h"
#include "common/batch/body_pool.h"
#include "common/batch/event_queue.h"
#include "common/event/event.h"
#include "common/send/client.h"
#include "common/send/sender.h"

namespace agent {

struct BatcherOptions {
  SenderOptions sender;  // how batches are posted, held and retried
  // Zero: the intervals of Config. Tests shorten them.
  std::chrono::nanoseconds batchInterval{0};
  std::chrono::nanoseconds heartbeatInterval{0};
};

class Batcher {
 public:
  // Stops the sender, dropping batches not yet accepted. Run must have returned.
  ~Batcher();
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Puts the event at the tail of the queue, waiting while it is full; keepWaiting is called
  // every kSubmitPoll of that wait, and when it says no the call gives up and returns false,
  // and the event stays with the caller.
  static constexpr std::chrono::milliseconds kSubmitPoll{100};
  bool SubmitOrGiveUp(Event& event, const std::function<bool()>& keepWaiting);

  // Moves up to `max` spent events, emptied, to the end of `out`: a source fills them
  // rather than new ones, so that a steady flow of lines allocates no event storage.
  size_t TakeSpareEvents(std::vector<Event>& out, size_t max) { return in_.takeSpares(out, max); }

  // The loop; returns after Stop, once the buffer has been handed over.
  void Run();

  // Raises the stop signal and returns at once.
  void Stop();

  // For the status: batches held by the sender, and how delivery is going.
  size_t heldBatches() const { return sender_->held(); }
  DeliveryStats::Snapshot deliveryStats() const { return sender_->stats().snapshot(); }

 private:
  friend std::unique_ptr<Batcher> NewBatcher(std::shared_ptr<const Client> client,
                                             const Config& cfg, BatcherOptions options);
  Batcher(std::shared_ptr<const Client> client, const Config& cfg, BatcherOptions options);

  size_t batchSize_;
  size_t maxBatchBytes_;
  std::chrono::nanoseconds batchInterval_;
  std::chrono::nanoseconds heartbeatInterval_;
  EventQueue in_;
  StopSignal stop_;
  BodyPool bodies_;                 // the loop writes into them, the sender hands them back
  std::unique_ptr<Sender> sender_;  // after in_, whose consumer it wakes
};

// Starts nothing: no thread of the loop, no tick. The sender's thread starts, idle.
std::unique_ptr<Batcher> NewBatcher(std::shared_ptr<const Client> client, const Config& cfg,
                                    BatcherOptions options = {});

}  // namespace agent
