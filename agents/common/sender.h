// Sender: posts batches and heartbeats on one thread of its own that drives libcurl's multi
// interface, so that any number of requests are under way without a thread each.
//
// A batch is retried until the server accepts it, pausing by Backoff between attempts and
// logging one line per failed attempt; once accepted, its events are acknowledged to their
// delivery trackers. One refusal is not retried as it is: 413 Payload Too Large, whose
// meaning is that this body does not fit. The sender learns the server's body limit from
// these answers (BodyLimit) and cuts batches to it: a batch refused is cut in two halves by
// its events (one line logged), each sent at once on its own and cut again on another 413;
// batches written before, and those the loop writes after (bodyBytesCap), are cut to the
// learnt cap without asking. A single event refused that is larger than a body the server
// took can never be delivered, so it is logged (its source, the byte offset of its line,
// its size as written and as sent) and acknowledged as if accepted, letting the saved offset
// and rotation move on. Any other single event refused waits for the limit to be raised:
// it is retried with the back-off like any refusal, and the first one is told once, plainly.
// The halves take the place of the whole: they go first among the batches waiting, each
// counts as a held batch, and together they count for the bytes the whole was counted for,
// no more. Every 413 counts as a failed attempt in the stats.
//
// How many batches are posted at once follows what the server takes (ConcurrencyLimit: more
// while its answers come as fast as ever, half as many on 429, 503, a timeout or answers
// slowing down), from 4 at the start, never more than maxTransfers; the others wait for a
// slot or for their retry. A server that answers faster than batches come gets no more
// connections than it needs. Heartbeats never wait for a slot: each starts at once, is tried
// once, and a failure is logged and dropped.
//
// Nothing here bounds the batches held: the caller looks at hasRoom() before handing over
// another one. Bounding their bytes too keeps a large batch_size from multiplying the memory
// held. The room follows the limit of transfers, four batches held for each (and the bytes
// in proportion), never past maxHeldBatches and maxHeldBytes: with a fast server no more
// batches wait in memory than with a fixed four transfers.
//
// The body of an accepted batch goes to the pool, when there is one, for the next batch.
//
// The destructor stops the thread and drops whatever was not accepted (its events stay
// pending in their trackers). Trackers must outlive the sender.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/batch.h"
#include "common/batch_outlet.h"
#include "common/body_limit.h"
#include "common/body_pool.h"
#include "common/client.h"
#include "common/concurrency_limit.h"
#include "common/delivery_stats.h"
#include "common/delivery_token.h"
#include "common/error.h"

namespace agent {

// "send failed (100 events), retrying in 1s: <error>"
std::string sendFailedMessage(size_t events, std::chrono::nanoseconds pause, const Error& err);
// "heartbeat failed: <error>"
std::string heartbeatFailedMessage(const Error& err);
// Sizes are given as written and as sent ("on the wire": compressed, when they are), the
// latter for comparing with the server's limit.
// "batch too large for the server, splitting it (100 events, 1048576 bytes, 201733 on the
// wire): <error>"
std::string batchTooLargeMessage(size_t events, size_t bytes, size_t wire, const Error& err);
// "event too large for the server, dropped (filterlog line at offset 1234, 2457602 bytes,
// 2457602 on the wire): <error>", or without the line when nobody tracks the event:
// "(2457602 bytes, ...)". The bytes are those of the body that held the event alone.
std::string eventDroppedMessage(const DeliveryToken* token, size_t bytes, size_t wire,
                                const Error& err);
// "the server refuses a single event of 812 bytes (812 on the wire) as too large: it is kept
// and retried; raise the server's limit of a request body above that"
std::string eventRefusedMessage(size_t bytes, size_t wire);

struct SenderOptions {
  size_t maxTransfers = 32;               // the most batches posted at the same time
  size_t maxHeldBatches = 48;             // hasRoom() is false at this many held batches ...
  size_t maxHeldBytes = size_t{6} << 20;  // ... or once their bodies take this many bytes
  std::chrono::nanoseconds firstBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(60);
};

class Sender final : public BatchOutlet {
 public:
  // onRoom runs on the sender's thread each time an accepted batch leaves room. The pool,
  // when given, must outlive the sender.
  Sender(std::shared_ptr<const Client> client, SenderOptions options,
         std::function<void()> onRoom = {}, BodyPool* pool = nullptr);
  ~Sender() override;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  size_t bodyBytesCap() const override { return bodyCap_.load(std::memory_order_acquire); }
  bool hasRoom() const override {
    return held() < roomBatches_.load(std::memory_order_acquire) &&
           heldBytes_.load(std::memory_order_acquire) < roomBytes_.load(std::memory_order_acquire);
  }
  // Any thread; returns at once.
  void sendBatch(Batch batch) override;
  void sendHeartbeat() override;

  // Batches handed over and not yet accepted (or dropped), halves of a split included.
  size_t held() const { return held_.load(std::memory_order_acquire); }
  // The bytes they are counted for (their bodies' capacity when handed over).
  size_t heldBytes() const { return heldBytes_.load(std::memory_order_acquire); }
  const DeliveryStats& stats() const { return stats_; }

 private:
  struct Job;

  void run();
  void takeInbox(std::vector<std::unique_ptr<Job>>& jobs, bool& stopping);
  void start(Job& job);
  // Returns the second half of a batch that was split; the job itself holds the first.
  std::unique_ptr<Job> finished(Job& job, CURLcode result);
  // Cuts the job's batch in two without sending it: for a 413, or to fit the learnt cap.
  std::unique_ptr<Job> split(Job& job);
  // A 413: learns the limit, then splits the batch, drops its one event or retries it.
  std::unique_ptr<Job> tooLarge(Job& job, size_t wire, const Error& err);
  void retryLater(Job& job, const Error& err);
  void done(Job& job);
  // Tells the concurrency limit how a batch's transfer went.
  void observe(const Job& job, CURLcode result, long status);
  void setRoom();
  int pollTimeoutMs(const std::vector<std::unique_ptr<Job>>& jobs) const;
  size_t activeBatches(const std::vector<std::unique_ptr<Job>>& jobs) const;

  std::shared_ptr<const Client> client_;
  SenderOptions options_;
  std::function<void()> onRoom_;
  BodyPool* pool_;
  CURLM* multi_ = nullptr;
  ConcurrencyLimit limit_;  // the sender's thread only
  BodyLimit bodyLimit_;     // the sender's thread only
  bool toldEventRefused_ = false;
  std::atomic<size_t> bodyCap_{BatchOutlet::bodyBytesCap()};
  std::atomic<size_t> held_{0};
  std::atomic<size_t> heldBytes_{0};
  std::atomic<size_t> roomBatches_{0};  // what hasRoom() allows at the current limit
  std::atomic<size_t> roomBytes_{0};
  DeliveryStats stats_;

  std::mutex mu_;  // guards the inbox
  std::vector<Batch> newBatches_;
  size_t newHeartbeats_ = 0;
  bool stopping_ = false;
  bool slotsFull_ = false;  // the thread sleeps with every transfer slot busy
  bool polling_ = false;    // the thread is in (or about to enter) curl_multi_poll

  std::thread thread_;
};

}  // namespace agent
