// SendSchedule: what the sender decides, as plain code driven step by step with the time
// given: which batches and heartbeats start now, what an answer does to its batch (accepted
// and acknowledged, retried after its pause, split, dropped), how many transfers the server
// is given (ConcurrencyLimit), what is learnt of its body limit (BodyLimit), and the room the
// batcher may fill. It sends nothing and keeps no clock and no thread: the Sender runs the
// transfers and tells it of each answer with the time it came; a test does the same with
// times of its own, without a server or a sleep.
//
// Jobs start in the order they came (older batches first, the halves of a split in the
// place of the whole); heartbeats start at once whatever the limit, batches while a slot of
// it is free and their time has come. A batch larger than the learnt cap is cut to it
// before it starts. See sender.h for what each answer does.
//
// A server that asks for less (429 or 503) is given less: every batch, new ones too, is held
// until a pause has passed: the one Retry-After asks for, at least firstBackoff and honoured
// up to maxBackoff (an outage is retried that often anyway, and a longer hold only lets the
// logs on disk rotate away), spread by up to a quarter more; without it, a back-off of its
// own (reset by an acceptance). A refusal that comes between acceptances (the server takes
// some and not others: a rate limit) also spaces the starts of batches apart, from 250 ms
// doubling to 1 s; each acceptance takes a sixty-fourth of the spacing off, none below 25 ms.
//
// Room: four batches held for each transfer the limit allows (and the bytes in proportion),
// never past maxHeldBatches and maxHeldBytes. It grows and shrinks with the limit, on the
// thread that drives the schedule: an accepted batch frees room (onRoom is called), a halving
// of the limit takes room away.
//
// Threads: countHanded, hasRoom, held, heldBytes, bodyBytesCap and stats for any thread;
// the rest for the one thread that drives it (the sender's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/batch/batch.h"
#include "common/batch/body_pool.h"
#include "common/delivery/delivery_token.h"
#include "common/send/backoff.h"
#include "common/send/body_limit.h"
#include "common/send/concurrency_limit.h"
#include "common/send/delivery_stats.h"
#include "common/send/failure_log.h"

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
  // Where each pause falls within its bounds (Backoff): a fraction in [0, 1). Empty: drawn
  // at random; tests give their own.
  std::function<double()> jitter;
};

class SendSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  struct Job {
    Job(Batch b, const SenderOptions& options);
    Job();  // a heartbeat

    bool heartbeat = false;
    Batch batch;       // its body lent to the transfer while posting, and given back after
    size_t bytes = 0;  // counted as held
    Backoff backoff;
    Clock::time_point due{};      // next attempt, while not posting
    Clock::time_point started{};  // of the transfer under way
    bool limited = false;         // it took the last slot of the limit
    int refusedPastLimit = 0;     // refusals in a row, alone, larger than any body taken
    Clock::time_point firstRefusedPastLimit{};  // the first of them
    bool posting = false;
    bool done = false;  // accepted or dropped, or a heartbeat that ended
  };

  // How a transfer ended.
  struct Answer {
    Error err;              // none: accepted
    long status = 0;        // the answer's status; 0 when none came
    bool timedOut = false;  // no answer in time
    size_t sentBytes = 0;   // the body as sent (compressed, when it was)
    // What the server's Retry-After asked for (parseRetryAfter), with a 429 or 503.
    std::optional<std::chrono::seconds> retryAfter;
  };

  explicit SendSchedule(SenderOptions options, std::function<void()> onRoom = {},
                        BodyPool* pool = nullptr);
  SendSchedule(const SendSchedule&) = delete;
  SendSchedule& operator=(const SendSchedule&) = delete;

  // Any thread: a batch counts as held from the moment it is handed over.
  void countHanded(size_t bytes);
  // The batch joins the jobs (counted already), due at once.
  void addBatch(Batch batch, Clock::time_point now);
  void addHeartbeat();

  // The jobs to start now, in order, each marked as posting.
  std::vector<Job*> startNow(Clock::time_point now);
  // The transfer of a posting job ended; a batch's body has been given back to it.
  void finished(Job& job, const Answer& answer, Clock::time_point now);
  // When a batch is next due, while a slot is free; nullopt when no start waits on time.
  std::optional<Clock::time_point> nextDue() const;
  // Every slot of the limit posting: only the end of a transfer can start another batch.
  bool slotsFull() const { return postingBatches_ >= limit_.limit(); }

  size_t limit() const { return limit_.limit(); }
  size_t postingBatches() const { return postingBatches_; }
  size_t jobs() const { return jobs_.size(); }

  bool hasRoom() const {
    return held() < roomBatches_.load(std::memory_order_acquire) &&
           heldBytes() < roomBytes_.load(std::memory_order_acquire);
  }
  size_t held() const { return held_.load(std::memory_order_acquire); }
  size_t heldBytes() const { return heldBytes_.load(std::memory_order_acquire); }
  size_t bodyBytesCap() const { return bodyCap_.load(std::memory_order_acquire); }
  const DeliveryStats& stats() const { return stats_; }

 private:
  void accepted(Job& job, const Answer& answer, Clock::time_point now);
  void tooLarge(Job& job, std::vector<std::unique_ptr<Job>>::iterator at, const Answer& answer,
                Clock::time_point now);
  void retryLater(Job& job, const Error& err, Clock::time_point now);
  // A 429 or 503: every batch waits.
  void holdAll(Job& job, const Answer& answer, Clock::time_point now);
  double fraction();
  // The earliest a batch may start: after the hold and the spacing.
  Clock::time_point gate() const;
  // Cuts the job's batch in two; the second half goes right after it, due now.
  void split(std::vector<std::unique_ptr<Job>>::iterator at, Clock::time_point now);
  void done(Job& job);
  void setRoom();
  void setCap();
  void publishTransfers();

  SenderOptions options_;
  std::function<void()> onRoom_;
  BodyPool* pool_;
  ConcurrencyLimit limit_;
  BodyLimit bodyLimit_;
  bool toldEventRefused_ = false;
  FailureLog failureLog_;
  FailureLog heartbeatLog_{std::chrono::minutes(1), "heartbeat"};
  std::mt19937_64 random_;
  Backoff holdBackoff_;
  Clock::time_point holdUntil_{};
  std::chrono::nanoseconds spacing_{0};
  Clock::time_point lastStart_{};
  bool acceptedSinceRefusal_ = false;
  std::vector<std::unique_ptr<Job>> jobs_;  // in order of arrival: older batches go first
  size_t postingBatches_ = 0;
  size_t publishedLimit_ = 0;  // as the stats last showed them
  size_t publishedPosting_ = SIZE_MAX;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> heldBytes_{0};
  std::atomic<size_t> roomBatches_{0};
  std::atomic<size_t> roomBytes_{0};
  std::atomic<size_t> bodyCap_;
  DeliveryStats stats_;
};

}  // namespace agent
