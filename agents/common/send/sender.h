// Sender: posts batches and heartbeats on one thread of its own that drives libcurl's multi
// interface, so that any number of requests are under way without a thread each.
//
// A batch is retried until the server accepts it, pausing by Backoff between attempts (a 429
// or 503 holds every batch instead, for what Retry-After asks: see send_schedule.h), a run of
// failures logged as FailureLog says (its first in full, then a line a minute, then one when
// delivery works again); once accepted, its events are acknowledged to their
// delivery trackers. One refusal is not retried as it is: 413 Payload Too Large, whose
// meaning is that this body does not fit. The sender learns the server's body limit from
// these answers (BodyLimit) and cuts batches to it: a batch refused is cut in two halves by
// its events (one line logged), each sent at once on its own and cut again on another 413;
// batches written before, and those the loop writes after (bodyBytesCap), are cut to the
// learnt cap without asking, until batches under it have been taken for a while (BodyLimit).
// A single event refused that is larger than every body the server took this run can never be
// delivered: refused so at least three times in a row over at least twice maxBackoff (two minutes
// by default) (a proxy that flaps, or reloads a raised limit, refuses for seconds), it is logged
// (its source, the byte offset of its line, its size as written and as sent) and acknowledged as if
// accepted, letting the saved offset and rotation move on. Any other single event refused waits for
// the limit to be raised: it is retried with the back-off like any refusal, and the first one is
// told once, plainly. The halves take the place of the whole: they go first among the batches
// waiting, each counts as a held batch, and together they count for the bytes the whole was counted
// for, no more. Every 413 counts as a failed attempt in the stats.
//
// What to send when, and what each answer does, is the SendSchedule's: the sender's thread
// runs its transfers and tells it of each answer with the time it came.
//
// How many batches are posted at once follows what the server takes (ConcurrencyLimit: more
// while its answers come as fast as ever, half as many on 429, 503, a timeout or answers
// slowing down), from 4 at the start, never more than maxTransfers; the others wait for a
// slot or for their retry. A server that answers faster than batches come gets no more
// connections than it needs. Heartbeats never wait for a slot: each starts at once, is tried
// once, and a failure is dropped, counted in the stats and logged as a run of failed sends is
// (a FailureLog of their own).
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

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "common/batch/batch.h"
#include "common/batch/batch_outlet.h"
#include "common/batch/body_pool.h"
#include "common/send/client.h"
#include "common/send/delivery_stats.h"
#include "common/send/send_schedule.h"

namespace agent {

class Sender final : public BatchOutlet {
 public:
  // onRoom runs on the sender's thread each time an accepted batch leaves room. The pool,
  // when given, must outlive the sender.
  Sender(std::shared_ptr<const Client> client, SenderOptions options,
         std::function<void()> onRoom = {}, BodyPool* pool = nullptr);
  ~Sender() override;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool hasRoom() const override { return schedule_.hasRoom(); }
  size_t bodyBytesCap() const override { return schedule_.bodyBytesCap(); }
  // Any thread; returns at once.
  void sendBatch(Batch batch) override;
  void sendHeartbeat() override;

  // Batches handed over and not yet accepted (or dropped), halves of a split included.
  size_t held() const { return schedule_.held(); }
  // The bytes they are counted for (their bodies' capacity when handed over).
  size_t heldBytes() const { return schedule_.heldBytes(); }
  const DeliveryStats& stats() const { return schedule_.stats(); }

 private:
  using Clock = SendSchedule::Clock;
  struct Running {
    SendSchedule::Job* job;
    std::unique_ptr<Client::Transfer> transfer;
  };

  void run();
  bool takeInbox();  // false once stopping
  void start(SendSchedule::Job& job);
  void finish(std::vector<Running>::iterator running, CURLcode result);
  int pollTimeoutMs() const;

  std::shared_ptr<const Client> client_;
  SendSchedule schedule_;  // driven on the sender's thread
  CURLM* multi_ = nullptr;
  std::vector<Running> running_;  // the sender's thread only

  std::mutex mu_;  // guards the inbox
  std::vector<Batch> newBatches_;
  size_t newHeartbeats_ = 0;
  bool stopping_ = false;
  bool slotsFull_ = false;  // the thread sleeps with every transfer slot busy
  bool polling_ = false;    // the thread is in (or about to enter) curl_multi_poll

  std::thread thread_;
};

}  // namespace agent
