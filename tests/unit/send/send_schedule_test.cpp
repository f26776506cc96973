// The sender's decisions driven step by step with times of the test's own: no server, no
// thread, no sleep. A "transfer" is a job startNow handed out; the test answers it.
#include "common/send/send_schedule.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/delivery/delivery_tracker.h"
#include "common/event/event.h"
#include "support/log_capture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = SendSchedule::Clock;
using Job = SendSchedule::Job;
using testing::LogCapture;

// Events of `pad` bytes of padding each (so a body's size is known), tracked at [10n, 10n+10).
Batch batchOf(DeliveryTracker* tracker, int64_t first, int64_t count, size_t pad = 100) {
  BatchWriter writer(1 << 20);
  for (int64_t n = first; n < first + count; ++n) {
    Event e;
    e.Set("n", n);
    e.Set("pad", std::string(pad, 'x'));
    if (tracker != nullptr) e.token = tracker->track(n * 10, n * 10 + 10);
    writer.add(e);
  }
  return writer.take();
}

// Answers as sent plain: the size on the wire is the body's.
SendSchedule::Answer ok(const Job& job) {
  SendSchedule::Answer a;
  a.status = 200;
  a.sentBytes = job.batch.body.size();
  return a;
}
SendSchedule::Answer refused(long status, const Job& job) {
  SendSchedule::Answer a;
  a.err = Error::New("/v1/events: server returned " + std::to_string(status));
  a.status = status;
  a.sentBytes = job.batch.body.size();
  return a;
}

class SendScheduleTest : public ::testing::Test {
 protected:
  static SenderOptions options(size_t maxTransfers = 32, size_t maxHeldBatches = 48) {
    SenderOptions o;
    o.maxTransfers = maxTransfers;
    o.maxHeldBatches = maxHeldBatches;
    o.jitter = [] { return 0.0; };  // the steps themselves: the lines are known
    return o;
  }
  // Hands a batch over as the sender does: counted at once, then taken in.
  void hand(SendSchedule& s, Batch b) {
    s.countHanded(b.body.capacity());
    s.addBatch(std::move(b), now);
  }

  // A steady flow for `length`: batches always waiting, each transfer answered `answer`
  // after it started, the next batch starting as soon as one ends.
  struct Flow {
    std::deque<std::pair<Job*, Clock::time_point>> posting;  // with the time of its answer
    size_t most = 0;
    void run(SendScheduleTest& t, SendSchedule& s, std::chrono::nanoseconds answer,
             std::chrono::nanoseconds length) {
      const Clock::time_point end = t.now + length;
      while (t.now < end) {
        while (s.held() < s.limit() + 1) t.hand(s, batchOf(nullptr, 0, 1));
        for (Job* job : s.startNow(t.now)) posting.emplace_back(job, t.now + answer);
        most = std::max(most, s.postingBatches());
        auto [job, at] = posting.front();
        posting.pop_front();
        t.now = at;
        s.finished(*job, ok(*job), t.now);
      }
    }
  };

  LogCapture log;
  Clock::time_point now = Clock::time_point{} + 1h;
};

// Batches start while a slot of the limit (4 at first) is free, oldest first; heartbeats
// start whatever the limit; the end of a transfer frees a slot; a refused batch waits for
// its pause, and nothing is due before it.
TEST_F(SendScheduleTest, BatchesStartWithinTheLimitHeartbeatsAtOnceRetriesAfterTheirPause) {
  SendSchedule s(options());
  for (int64_t i = 0; i < 6; ++i) hand(s, batchOf(nullptr, i, 1));
  std::vector<Job*> started = s.startNow(now);
  ASSERT_EQ(started.size(), 4u);
  EXPECT_TRUE(s.slotsFull());
  EXPECT_FALSE(s.nextDue());  // nothing can start before a transfer ends
  s.addHeartbeat();
  std::vector<Job*> beat = s.startNow(now);
  ASSERT_EQ(beat.size(), 1u);
  EXPECT_TRUE(beat[0]->heartbeat);

  s.finished(*started[0], refused(500, *started[0]), now);
  std::vector<Job*> next = s.startNow(now);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0]->batch.body.find("\"n\":4"), std::string::npos);  // not the refused one
  s.finished(*started[1], ok(*started[1]), now);
  // The last waiting batch starts now; the refused one is due after its first pause.
  ASSERT_EQ(s.startNow(now).size(), 1u);
  s.finished(*started[2], ok(*started[2]), now);
  EXPECT_EQ(s.nextDue(), now + 1s);
  EXPECT_TRUE(s.startNow(now + 999ms).empty());
  ASSERT_EQ(s.startNow(now + 1s).size(), 1u);
  EXPECT_EQ(s.stats().snapshot().retries, 1u);
  // The run of one failure ended by the acceptance that came after it.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "send failed (1 events), retrying in 1s: /v1/events: server returned 500",
                "send works again after 1 failed attempts in 0s"}));
}

// Never more transfers than maxTransfers, however many batches wait.
TEST_F(SendScheduleTest, NoMoreThanMaxTransfersAtOnce) {
  SendSchedule s(options(2));
  for (int64_t i = 0; i < 8; ++i) hand(s, batchOf(nullptr, i, 1));
  size_t answered = 0;
  while (answered < 8) {
    std::vector<Job*> started = s.startNow(now);
    ASSERT_LE(s.postingBatches(), 2u);
    ASSERT_FALSE(started.empty());
    for (Job* job : started) {
      now += 10ms;
      s.finished(*job, ok(*job), now);
      ++answered;
    }
  }
  EXPECT_EQ(s.held(), 0u);
}

// A server that answers before the next batch comes is given no more transfers than it
// needs; one whose answers take as long, with every slot in use, more than the first four,
// up to the bound.
TEST_F(SendScheduleTest, TransfersAtOnceFollowWhatTheServerTakes) {
  SendSchedule s(options(12, 1000));
  for (int64_t i = 0; i < 50; ++i) {
    hand(s, batchOf(nullptr, i, 1));
    std::vector<Job*> started = s.startNow(now);
    ASSERT_EQ(started.size(), 1u);
    now += 50ms;
    s.finished(*started[0], ok(*started[0]), now);
  }
  EXPECT_EQ(s.limit(), 4u);  // never all in use: no growth

  // Batches always waiting: every slot in use, the next batch starting as one ends.
  Flow flow;
  flow.run(*this, s, 50ms, 10s);
  EXPECT_GT(flow.most, 4u);
  EXPECT_EQ(s.limit(), 12u);
}

// Room is four batches held per allowed transfer; an overload halves the limit, and the
// room shrinks with it at once, before anything is accepted.
TEST_F(SendScheduleTest, RoomFollowsTheLimitAndShrinksWhenItHalves) {
  SendSchedule s(options(32, 48));
  EXPECT_EQ(s.limit(), 4u);
  for (int64_t i = 0; i < 15; ++i) hand(s, batchOf(nullptr, i, 1));
  EXPECT_TRUE(s.hasRoom());
  hand(s, batchOf(nullptr, 15, 1));
  EXPECT_FALSE(s.hasRoom());  // 16 held at a limit of 4

  std::vector<Job*> started = s.startNow(now);
  s.finished(*started[0], refused(503, *started[0]), now);
  EXPECT_EQ(s.limit(), 2u);
  EXPECT_EQ(s.held(), 16u);
  EXPECT_FALSE(s.hasRoom());  // room for 8 now
  EXPECT_EQ(s.stats().snapshot().transferLimit, 2u);
  EXPECT_EQ(s.stats().snapshot().transfersInFlight, 3u);
}

// A body refused as too large: the batch is split (one line, sizes as written and sent),
// the limit is learnt, and batches handed over later are cut to it before they start, so
// the limit costs one refusal, not one per batch.
TEST_F(SendScheduleTest, ARefusedBodyIsSplitAndLaterBatchesAreCutBeforeTheyStart) {
  SendSchedule s(options());
  DeliveryTracker tracker("filterlog");
  hand(s, batchOf(&tracker, 0, 8));
  std::vector<Job*> first = s.startNow(now);
  ASSERT_EQ(first.size(), 1u);
  const size_t whole = first[0]->batch.body.size();
  s.finished(*first[0], refused(413, *first[0]), now);
  EXPECT_LT(s.bodyBytesCap(), whole);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{fmt::format(
                             "batch too large for the server, splitting it (8 events, {} bytes, "
                             "{} on the wire): /v1/events: server returned 413",
                             whole, whole)}));
  std::vector<Job*> halves = s.startNow(now);
  ASSERT_EQ(halves.size(), 2u);
  for (Job* h : halves) {
    EXPECT_EQ(h->batch.events, 4u);
    s.finished(*h, ok(*h), now);
  }
  EXPECT_EQ(tracker.pending(), 0u);

  // Ten batches of eight written before the loop knew: each goes as two of four, unasked.
  for (int64_t i = 1; i <= 10; ++i) hand(s, batchOf(&tracker, 8 * i, 8));
  while (s.held() > 0) {
    for (Job* job : s.startNow(now)) {
      EXPECT_EQ(job->batch.events, 4u);
      s.finished(*job, ok(*job), now);
    }
  }
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(s.stats().snapshot().batchesAccepted, 22u);
  EXPECT_EQ(s.stats().snapshot().retries, 1u);  // the 413 counts as a failed attempt
}

// A limit that dipped for ten seconds (a proxy reloaded with a lower one, then back) costs two
// minutes of smaller batches, not the run: once batches under the cap have been taken for two
// minutes since the last refusal, they go whole again. One event refused alone lowers nothing.
TEST_F(SendScheduleTest, BatchesGoWholeAgainAfterALimitDips) {
  SendSchedule s(options());
  // Eight events handed over; the sizes of the bodies sent, each answered at once.
  auto sendEight = [&](bool accept) {
    hand(s, batchOf(nullptr, 0, 8));
    std::vector<size_t> sent;
    while (s.held() > 0) {
      std::vector<Job*> started = s.startNow(now);
      if (started.empty()) return sent;
      for (Job* job : started) {
        sent.push_back(job->batch.events);
        const bool alone = job->batch.events == 1;
        s.finished(*job, accept || alone ? ok(*job) : refused(413, *job), now);
      }
    }
    return sent;
  };
  EXPECT_EQ(sendEight(true), std::vector<size_t>{8});
  // The limit below two events for ten seconds: the first batch split down to events alone,
  // those after cut to them before they start.
  const Clock::time_point dip = now;
  EXPECT_EQ(sendEight(false).size(), 15u);
  const std::vector<size_t> alone(8, 1);
  while (now < dip + 2min) {
    EXPECT_EQ(sendEight(now >= dip + 10s), alone);
    now += 1s;
  }
  EXPECT_EQ(sendEight(true), alone);
  EXPECT_EQ(s.bodyBytesCap(), SIZE_MAX);
  EXPECT_EQ(sendEight(true), std::vector<size_t>{8});

  // A lone event refused past every body taken: the batches of several stay whole.
  hand(s, batchOf(nullptr, 0, 1, 5000));
  std::vector<Job*> started = s.startNow(now);
  ASSERT_EQ(started.size(), 1u);
  s.finished(*started[0], refused(413, *started[0]), now);
  EXPECT_EQ(s.bodyBytesCap(), SIZE_MAX);
  EXPECT_EQ(sendEight(true), std::vector<size_t>{8});
}

// One event refused alone waits, retried with the back-off and counted, while the server
// has taken no larger body: the limit may be below every event. It is told once. Once the
// server has taken a larger body, the event can never pass: dropped once refused so at least
// three times over at least two minutes, and its line counts as delivered.
TEST_F(SendScheduleTest, AnEventRefusedAloneWaitsUnlessTheServerKeepsRefusingItPastALargerBody) {
  SendSchedule s(options());
  DeliveryTracker tracker("suricata");
  tracker.setReadOffset(100);
  hand(s, batchOf(&tracker, 0, 1, 500));
  auto refuse = [&](int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      std::vector<Job*> started = s.startNow(now);
      ASSERT_EQ(started.size(), 1u) << attempt;
      s.finished(*started[0], refused(413, *started[0]), now);
      if (!s.nextDue()) return;
      now = *s.nextDue();
    }
  };
  const Clock::time_point firstRefused = now;
  refuse(3);
  EXPECT_EQ(now - firstRefused, 1s + 2s + 4s);  // the pauses grew all the same
  EXPECT_EQ(tracker.pending(), 1u);
  EXPECT_EQ(tracker.safeOffset(), 0);
  EXPECT_EQ(s.held(), 1u);
  const DeliveryStats::Snapshot stats = s.stats().snapshot();
  EXPECT_EQ(stats.retries, 3u);
  EXPECT_EQ(stats.lastError, "/v1/events: server returned 413");
  // The retries of one run of failures: its first logged, the others counted.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "the server refuses a single event of 518 bytes (518 on the wire) as too large: "
                "it is kept and retried; raise the server's limit of a request body above that",
                "send failed (1 events), retrying in 1s: /v1/events: server returned 413"}));

  // A smaller body taken while the event was on its way: refused once more, it waits again.
  hand(s, batchOf(&tracker, 1, 1, 10));
  std::vector<Job*> started = s.startNow(now);
  ASSERT_EQ(started.size(), 2u);
  s.finished(*started[1], ok(*started[1]), now);
  const Clock::time_point firstPast = now;
  s.finished(*started[0], refused(413, *started[0]), now);
  EXPECT_EQ(s.held(), 1u);
  ASSERT_TRUE(s.nextDue());
  now = *s.nextDue();
  // Refused past that body at each step of its back-off, until two minutes have passed.
  refuse(10);
  EXPECT_EQ(now - firstPast, 8s + 16s + 32s + 60s + 60s);
  EXPECT_EQ(s.held(), 0u);
  EXPECT_EQ(tracker.pending(), 0u);
  EXPECT_EQ(tracker.safeOffset(), 100);
  EXPECT_EQ(log.lines().back(),
            "event too large for the server, dropped (suricata line at offset 0, 518 bytes, 518 "
            "on the wire): /v1/events: server returned 413");
  EXPECT_EQ(s.stats().snapshot().retries, 8u);  // the last refusal is not a retry
}

// Whether refusals of one event alone drop it: only when it is larger than the largest body the
// server took this run, and refused so over minutes of its back-off. Refusals of seconds (a
// proxy that flaps, the fresh back-off of a split's halves) drop nothing, nor does a lower
// limit learnt since the server took a body as large as the event.
TEST_F(SendScheduleTest, AnEventIsDroppedOnlyOnRefusalsOverMinutesPastEveryBodyTaken) {
  struct Case {
    std::string name;
    size_t witnessPad;  // one event of this padding accepted first; 0: none
    bool lowered;       // then a batch of several, smaller than the witness, refused
    size_t eventsPad;   // the refused batch: two events of this padding, split to one each
    std::chrono::seconds refusedFor;
    std::optional<std::chrono::seconds> droppedAt;  // since the first refusal alone
  };
  const std::vector<Case> cases = {
      {"no body taken: the limit may be below every event", 0, false, 500, 10min, std::nullopt},
      {"past the witness: refused for two minutes", 100, false, 500, 10min,
       1s + 2s + 4s + 8s + 16s + 32s + 60s},
      {"past the witness, refused within seconds only", 100, false, 500, 60s, std::nullopt},
      {"at the size of a body taken", 500, false, 500, 10min, std::nullopt},
      {"below a body taken, the limit lowered since", 2000, true, 500, 10min, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    SendSchedule s(options());
    DeliveryTracker tracker("suricata");
    if (c.witnessPad > 0) {
      // The witness's body is the size of an event padded so, alone: {"n":..,"pad":"..."}.
      hand(s, batchOf(nullptr, 7, 1, c.witnessPad));
      std::vector<Job*> started = s.startNow(now);
      ASSERT_EQ(started.size(), 1u);
      s.finished(*started[0], ok(*started[0]), now);
    }
    if (c.lowered) {
      hand(s, batchOf(nullptr, 8, 4, 10));
      std::vector<Job*> started = s.startNow(now);
      ASSERT_EQ(started.size(), 1u);
      s.finished(*started[0], refused(413, *started[0]), now);
      for (Job* job : s.startNow(now)) s.finished(*job, ok(*job), now);
      ASSERT_EQ(s.held(), 0u);
      ASSERT_GT(s.bodyBytesCap(), 0u);
      ASSERT_LT(s.bodyBytesCap(), 1000u);
    }
    hand(s, batchOf(&tracker, 0, 2, c.eventsPad));
    // Refused whole and split, or cut to the cap before it starts.
    for (Job* job : s.startNow(now)) s.finished(*job, refused(413, *job), now);
    const Clock::time_point first = now;
    std::optional<std::chrono::seconds> droppedAt;
    while (s.held() > 0 && now - first <= c.refusedFor) {
      for (Job* job : s.startNow(now)) {
        const size_t before = s.held();
        s.finished(*job, refused(413, *job), now);
        if (s.held() < before && !droppedAt) {
          droppedAt = std::chrono::duration_cast<std::chrono::seconds>(now - first);
        }
      }
      if (s.held() == 0) break;
      ASSERT_TRUE(s.nextDue());
      now = *s.nextDue();
    }
    EXPECT_EQ(droppedAt, c.droppedAt);
    EXPECT_EQ(tracker.pending(), c.droppedAt ? 0u : 2u);
    now += 1h;
  }
}

// The old workers of a reloading proxy refuse once what the new ones take: the event is
// delivered at its retry, not dropped.
TEST_F(SendScheduleTest, ARefusalFromAProxysOldWorkerDropsNothing) {
  SendSchedule s(options());
  DeliveryTracker tracker("suricata");
  tracker.setReadOffset(100);
  hand(s, batchOf(&tracker, 0, 1, 500));
  hand(s, batchOf(&tracker, 1, 1, 480));
  std::vector<Job*> started = s.startNow(now);
  ASSERT_EQ(started.size(), 2u);
  s.finished(*started[1], ok(*started[1]), now);
  s.finished(*started[0], refused(413, *started[0]), now);
  ASSERT_TRUE(s.nextDue());
  now = *s.nextDue();
  started = s.startNow(now);
  ASSERT_EQ(started.size(), 1u);
  s.finished(*started[0], ok(*started[0]), now);
  EXPECT_EQ(s.held(), 0u);
  EXPECT_EQ(tracker.safeOffset(), 100);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("dropped"), std::string::npos);
}

// The answer time as the schedule measures it, from start to answer: a server that became
// slower for good (10 ms, then 2 s) is believed within seconds, and the transfers grow again.
TEST_F(SendScheduleTest, ASlowerServerIsBelievedWithinSeconds) {
  SendSchedule s(options(32, 1000));
  Flow flow;
  flow.run(*this, s, 10ms, 1s);
  EXPECT_GT(s.limit(), 8u);
  // Halved while its answers still count against the old floor, ...
  flow.run(*this, s, 2s, 8s);
  const size_t low = s.limit();
  EXPECT_LE(low, 4u);
  // ... then believed: a window's time later, the limit grows by one a round again.
  flow.run(*this, s, 2s, 20s);
  EXPECT_GE(s.limit(), low + 4);
}

// A 429 or 503 holds every batch, new ones too, for what Retry-After asks (at least the
// first step, at most the last) or, without it, the next step of a back-off of the hold's
// own; a heartbeat still goes out meanwhile.
TEST_F(SendScheduleTest, ServerAskingForLessHoldsEveryBatch) {
  struct Case {
    long status;
    std::optional<std::chrono::seconds> retryAfter;
    std::chrono::nanoseconds hold;
  };
  const std::vector<Case> cases = {
      {429, std::nullopt, 1s}, {503, std::nullopt, 1s}, {429, 0s, 1s},
      {503, 30s, 30s},         {429, 3600s, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.retryAfter ? c.retryAfter->count() : -1));
    SendSchedule s(options());
    hand(s, batchOf(nullptr, 0, 1));
    std::vector<Job*> started = s.startNow(now);
    ASSERT_EQ(started.size(), 1u);
    SendSchedule::Answer a = refused(c.status, *started[0]);
    a.retryAfter = c.retryAfter;
    s.finished(*started[0], a, now);
    hand(s, batchOf(nullptr, 1, 1));
    s.addHeartbeat();
    started = s.startNow(now + c.hold - 1ms);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0]->heartbeat);
    s.finished(*started[0], ok(*started[0]), now);
    EXPECT_EQ(s.nextDue(), now + c.hold);
    EXPECT_EQ(s.startNow(now + c.hold).size(), 2u);
    now += 1h;
  }

  // Without Retry-After, refusals in a row lengthen the hold; one acceptance resets it.
  SendSchedule s(options());
  hand(s, batchOf(nullptr, 0, 1));
  for (std::chrono::seconds hold : {1s, 2s, 4s}) {
    std::vector<Job*> started = s.startNow(now);
    ASSERT_EQ(started.size(), 1u);
    s.finished(*started[0], refused(429, *started[0]), now);
    EXPECT_EQ(s.nextDue(), now + hold);
    now += hold;
  }
  std::vector<Job*> started = s.startNow(now);
  s.finished(*started[0], ok(*started[0]), now);
  hand(s, batchOf(nullptr, 1, 1));
  started = s.startNow(now);
  s.finished(*started[0], refused(429, *started[0]), now);
  EXPECT_EQ(s.nextDue(), now + 1s);
}

// Batches held by one refusal, or refused together, leave at times of their own: the default
// source of the spread is random.
TEST_F(SendScheduleTest, BatchesRefusedTogetherRetryApart) {
  SenderOptions o = options();
  o.jitter = nullptr;
  SendSchedule s(o);
  for (int64_t i = 0; i < 4; ++i) hand(s, batchOf(nullptr, i, 1));
  std::vector<Job*> started = s.startNow(now);
  ASSERT_EQ(started.size(), 4u);
  for (Job* job : started) s.finished(*job, refused(500, *job), now);
  std::vector<Clock::time_point> dues;
  while (s.nextDue()) {
    const Clock::time_point due = *s.nextDue();
    EXPECT_GE(due, now + 1s);
    EXPECT_LE(due, now + 2s);
    dues.push_back(due);
    for (Job* job : s.startNow(due)) s.finished(*job, ok(*job), due);
  }
  ASSERT_EQ(dues.size(), 4u);
  EXPECT_EQ(std::set<Clock::time_point>(dues.begin(), dues.end()).size(), 4u);
}

// A rate limit as nginx's limit_req keeps it (2 requests a second, a burst of 4 more, the rest
// refused at once with 429), asked for three batches a second for ten minutes: the requests
// stay near the limit and refusals a small fraction of them, and the batches flow at the rate
// the limit allows.
TEST_F(SendScheduleTest, ARateLimitIsMetWithFewRefusals) {
  SenderOptions o = options(32, 48);
  o.jitter = nullptr;
  SendSchedule s(o);
  constexpr double kRate = 2;
  constexpr double kBurst = 5;
  double tokens = kBurst;
  Clock::time_point lastToken = now;
  const Clock::time_point start = now;
  const Clock::time_point end = start + 10min;
  Clock::time_point nextBatch = now;
  size_t requests = 0;
  size_t refusals = 0;
  std::deque<std::pair<Job*, Clock::time_point>> posting;  // answered 5 ms after they start
  while (now < end) {
    while (nextBatch <= now) {
      if (s.hasRoom()) hand(s, batchOf(nullptr, 0, 1));
      nextBatch += 333ms;
    }
    for (Job* job : s.startNow(now)) posting.emplace_back(job, now + 5ms);
    Clock::time_point wake = std::min(nextBatch, s.nextDue().value_or(nextBatch));
    if (!posting.empty()) wake = std::min(wake, posting.front().second);
    now = std::max(wake, now);
    while (!posting.empty() && posting.front().second <= now) {
      auto [job, at] = posting.front();
      posting.pop_front();
      tokens =
          std::min(kBurst, tokens + kRate * std::chrono::duration<double>(at - lastToken).count());
      lastToken = at;
      ++requests;
      if (tokens >= 1) {
        tokens -= 1;
        s.finished(*job, ok(*job), at);
      } else {
        ++refusals;
        s.finished(*job, refused(429, *job), at);
      }
    }
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double perSecond = static_cast<double>(requests) / seconds;
  const double accepted = static_cast<double>(requests - refusals) / seconds;
  EXPECT_LE(perSecond, kRate * 1.1);
  EXPECT_GE(accepted, kRate * 0.8);
  EXPECT_LE(static_cast<double>(refusals), 0.05 * static_cast<double>(requests));
  ::testing::Test::RecordProperty("requests_per_second", fmt::format("{:.2f}", perSecond));
  ::testing::Test::RecordProperty("refusals", fmt::format("{} of {}", refusals, requests));
}

// Failed heartbeats follow the outage rule of failed sends, as a run of their own, and the
// stats count them apart from the batches' failures: a server may refuse heartbeats alone.
TEST_F(SendScheduleTest, FailedHeartbeatsAreARunOfTheirOwn) {
  SendSchedule s(options());
  auto beat = [&](bool accepted) {
    s.addHeartbeat();
    std::vector<Job*> started = s.startNow(now);
    ASSERT_EQ(started.size(), 1u);
    SendSchedule::Answer a;
    a.status = accepted ? 200 : 500;
    if (!accepted) a.err = Error::New("/v1/heartbeat: server returned 500");
    s.finished(*started[0], a, now);
    now += 30s;
  };
  for (int i = 0; i < 4; ++i) beat(false);
  EXPECT_EQ(s.stats().snapshot().heartbeatsFailed, 4u);
  EXPECT_EQ(s.stats().snapshot().lastHeartbeatError, "/v1/heartbeat: server returned 500");
  beat(true);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"heartbeat failed: /v1/heartbeat: server returned 500",
                                      "heartbeat failed 2 more times in the last 1m0s, the last: "
                                      "/v1/heartbeat: server returned 500",
                                      "heartbeat works again after 4 failed attempts in 2m0s"}));
  const DeliveryStats::Snapshot stats = s.stats().snapshot();
  EXPECT_TRUE(stats.lastHeartbeatAccepted.has_value());
  EXPECT_FALSE(stats.lastFailure.has_value());  // no batch failed
  EXPECT_EQ(stats.retries, 0u);
}

}  // namespace
}  // namespace agent
