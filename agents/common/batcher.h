// Batcher: gathers submitted events into batches, by count and by time, and hands each
// batch to the sender, which posts it and retries it until the server accepts it; starts
// a heartbeat at a fixed interval. Its loop never waits on the network.
//
// Memory is bounded: a queue of 4 x batch_size events between the sources and the loop,
// and at most maxHeldBatches batches held by the sender (posting or waiting for a retry).
// At that bound the loop stops taking events, the queue fills and Submit waits, so unread
// lines stay on disk; the loop still serves its ticks, heartbeats and the stop signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/client.h"
#include "common/config.h"
#include "common/event.h"

namespace agent {

class Sender;

struct BatcherOptions {
  size_t maxTransfers = 4;     // batches posted at the same time
  size_t maxHeldBatches = 64;  // batches posting or waiting for their retry
  std::chrono::nanoseconds firstBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(60);
  // Zero: the intervals of Config. Tests shorten them.
  std::chrono::nanoseconds batchInterval{0};
  std::chrono::nanoseconds heartbeatInterval{0};
};

class Batcher {
 public:
  ~Batcher();
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Puts the event at the tail of the queue, waiting while it is full: no time limit,
  // no drop, no look at any stop signal.
  void Submit(Event event);

  // The loop; returns after Stop, once the buffer has been handed over.
  void Run();

  // Raises the stop signal and returns at once.
  void Stop();

 private:
  friend std::unique_ptr<Batcher> NewBatcher(std::shared_ptr<const Client> client,
                                             const Config& cfg, BatcherOptions options);
  Batcher(std::shared_ptr<const Client> client, const Config& cfg, BatcherOptions options);
  void flush();

  std::shared_ptr<const Client> client_;
  Config cfg_;
  BatcherOptions options_;
  std::unique_ptr<Sender> sender_;
  // implementation state (queue, buffer, stop) lives in the source file's struct
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

std::unique_ptr<Batcher> NewBatcher(std::shared_ptr<const Client> client, const Config& cfg,
                                    BatcherOptions options = {});

}  // namespace agent
