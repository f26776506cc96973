#include "common/batch/batch_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/batch/batch_outlet.h"
#include "common/batch/event_queue.h"
#include "common/delivery/delivery_tracker.h"
#include "common/event/json_writer.h"
#include "support/numbered_events.h"

namespace agent {
namespace {

using agent::testing::eventNumbers;
using agent::testing::numberedEvent;
using agent::testing::numberRange;

using namespace std::chrono_literals;
using Clock = BatchLoop::Clock;

// An event whose JSON takes exactly `bytes` bytes (at least 15), told apart by its number
// (10 to 99).
Event sized(int64_t n, size_t bytes) {
  return numberedEvent(n, "p", std::string(bytes - 15, 'x'));  // {"n":NN,"p":""}
}

std::string arrayJson(const std::vector<Event>& events) {
  std::string out;
  appendEventsJson(out, events);
  return out;
}

// Takes the place of the sender: records what the loop hands over.
struct RecordingOutlet : BatchOutlet {
  bool room = true;
  int roomLeft = -1;      // batches it takes before it has no room; -1: no such limit
  size_t cap = SIZE_MAX;  // the body limit it has learnt
  std::vector<Batch> batches;
  int heartbeats = 0;

  bool hasRoom() const override { return room && roomLeft != 0; }
  size_t bodyBytesCap() const override { return cap; }
  void sendBatch(Batch batch) override {
    batches.push_back(std::move(batch));
    if (roomLeft > 0) --roomLeft;
  }
  void sendHeartbeat() override { ++heartbeats; }

  std::vector<size_t> sizes() const {
    std::vector<size_t> out;
    for (const Batch& b : batches) out.push_back(b.events);
    return out;
  }
};

class BatchLoopTest : public ::testing::Test {
 protected:
  static constexpr auto kBatchTick = 5s;
  static constexpr auto kHeartbeatTick = 30s;

  BatchLoop makeLoop(size_t batchSize, size_t maxBatchBytes = size_t{1} << 20) {
    return BatchLoop(queue, outlet, batchSize, maxBatchBytes, kBatchTick, kHeartbeatTick, t0);
  }
  void submit(int64_t from, int64_t to) {
    for (int64_t n = from; n < to; ++n) queue.pushWaitingForever(numberedEvent(n));
  }
  // Steps at `now` until the loop takes nothing more.
  void drain(BatchLoop& loop, Clock::time_point now) {
    for (size_t before = queue.size() + 1; queue.size() < before && outlet.room;) {
      before = queue.size();
      loop.step(now);
    }
  }

  const Clock::time_point t0 = Clock::now();
  EventQueue queue{4000};
  RecordingOutlet outlet;
};

TEST_F(BatchLoopTest, FlushesOnCountAndTheRestAtTheTick) {
  BatchLoop loop = makeLoop(100);
  submit(0, 250);
  drain(loop, t0 + 1s);
  EXPECT_EQ(outlet.sizes(), (std::vector<size_t>{100, 100}));
  EXPECT_EQ(loop.buffered(), 50u);

  loop.step(t0 + kBatchTick);
  ASSERT_EQ(outlet.sizes(), (std::vector<size_t>{100, 100, 50}));
  // Each body is the events' JSON, in the order submitted.
  std::vector<int64_t> sent;
  for (const Batch& b : outlet.batches) {
    for (int64_t n : eventNumbers(b.body)) sent.push_back(n);
  }
  EXPECT_EQ(sent, numberRange(0, 250));
}

TEST_F(BatchLoopTest, BatchSizeOneFlushesEveryEventAsItIsTaken) {
  BatchLoop loop = makeLoop(1);
  submit(0, 3);
  for (int i = 1; i <= 3; ++i) {
    loop.step(t0 + 1s);
    EXPECT_EQ(outlet.batches.size(), static_cast<size_t>(i));
    EXPECT_EQ(loop.buffered(), 0u);
  }
}

TEST_F(BatchLoopTest, EmptyBufferSendsNothingAtTickOrStop) {
  BatchLoop loop = makeLoop(100);
  loop.step(t0 + kBatchTick);
  loop.step(t0 + 2 * kBatchTick);
  loop.finish();
  EXPECT_TRUE(outlet.batches.empty());
}

TEST_F(BatchLoopTest, FlushByCountDoesNotMoveTheTick) {
  BatchLoop loop = makeLoop(10);
  submit(0, 10);
  loop.step(t0 + 4900ms);  // flush by count just before the tick
  ASSERT_EQ(outlet.sizes(), (std::vector<size_t>{10}));
  submit(10, 13);
  loop.step(t0 + 4950ms);
  EXPECT_EQ(loop.nextTick(), t0 + kBatchTick);
  loop.step(t0 + kBatchTick);  // sends only what was taken since the count flush
  EXPECT_EQ(outlet.sizes(), (std::vector<size_t>{10, 3}));
  loop.step(t0 + 2 * kBatchTick);
  EXPECT_EQ(outlet.batches.size(), 2u);
}

TEST_F(BatchLoopTest, HeartbeatEveryIntervalNoneAtStart) {
  BatchLoop loop = makeLoop(100);
  loop.step(t0);
  loop.step(t0 + kHeartbeatTick - 1ms);
  EXPECT_EQ(outlet.heartbeats, 0);
  loop.step(t0 + kHeartbeatTick);
  EXPECT_EQ(outlet.heartbeats, 1);
  loop.step(t0 + kHeartbeatTick + 1s);
  EXPECT_EQ(outlet.heartbeats, 1);
  loop.step(t0 + 2 * kHeartbeatTick);
  EXPECT_EQ(outlet.heartbeats, 2);
}

TEST_F(BatchLoopTest, StopSendsTheBufferButNotTheQueue) {
  BatchLoop loop = makeLoop(100);
  submit(0, 5);
  loop.step(t0 + 1s);
  submit(5, 8);
  loop.finish();
  ASSERT_EQ(outlet.batches.size(), 1u);
  EXPECT_EQ(eventNumbers(outlet.batches[0].body), numberRange(0, 5));
  EXPECT_EQ(queue.size(), 3u);
}

TEST_F(BatchLoopTest, FloodIsTakenInChunksSoTicksAreServed) {
  BatchLoop loop = makeLoop(3000);
  submit(0, 2000);
  loop.step(t0 + 1s);
  EXPECT_EQ(loop.buffered(), BatchLoop::kChunk);
  // A tick that falls due mid-flood is served at the next step.
  loop.step(t0 + kBatchTick);
  EXPECT_EQ(outlet.sizes(), (std::vector<size_t>{BatchLoop::kChunk}));
}

TEST_F(BatchLoopTest, AtTheBoundTakesNothingButServesTicks) {
  BatchLoop loop = makeLoop(2);
  submit(0, 6);
  loop.step(t0 + 1s);
  outlet.room = false;
  EXPECT_FALSE(loop.wantsEvents());
  loop.step(t0 + 1s);
  loop.step(t0 + kHeartbeatTick);
  EXPECT_EQ(outlet.sizes(), (std::vector<size_t>{2}));
  EXPECT_EQ(outlet.heartbeats, 1);
  EXPECT_EQ(queue.size(), 4u);

  outlet.room = true;
  drain(loop, t0 + kHeartbeatTick);
  EXPECT_EQ(outlet.sizes(), (std::vector<size_t>{2, 2, 2}));
}

// The batcher waits until the queue holds what the loop wants, and collects the rest
// before a tick so that the tick's flush carries it.
TEST_F(BatchLoopTest, WantsWhatFillsTheBatchAndCollectsWithoutATick) {
  BatchLoop loop = makeLoop(100);
  EXPECT_EQ(loop.eventsWanted(), 100u);
  submit(0, 30);
  loop.step(t0 + 1s);
  EXPECT_EQ(loop.eventsWanted(), 70u);
  submit(30, 40);
  loop.collect();  // takes them and serves no tick
  EXPECT_EQ(loop.buffered(), 40u);
  EXPECT_TRUE(outlet.batches.empty());
  loop.step(t0 + kBatchTick);
  EXPECT_EQ(outlet.sizes(), (std::vector<size_t>{40}));

  EXPECT_EQ(makeLoop(3000).eventsWanted(), BatchLoop::kChunk);
  outlet.room = false;
  EXPECT_EQ(loop.eventsWanted(), 0u);
}

TEST_F(BatchLoopTest, BatchKeepsBodyAndTrackedTokensOnly) {
  DeliveryTracker tracker;
  BatchLoop loop = makeLoop(3);
  std::vector<Event> events;
  for (int64_t n = 0; n < 3; ++n) events.push_back(numberedEvent(n));
  events[0].token = tracker.track(0, 10);
  events[2].token = tracker.track(10, 25);  // events[1] has nobody waiting for it
  std::string want;
  appendEventsJson(want, events);
  for (Event& e : events) queue.pushWaitingForever(std::move(e));

  loop.step(t0 + 1s);
  ASSERT_EQ(outlet.batches.size(), 1u);
  const Batch& b = outlet.batches[0];
  EXPECT_EQ(b.body, want);
  EXPECT_EQ(b.events, 3u);
  ASSERT_EQ(b.tokens.size(), 2u);
  EXPECT_EQ(b.tokens[0].start, 0);
  EXPECT_EQ(b.tokens[1].start, 10);
}

// Batches by size: a batch goes when the next event would take its body past the bound, and
// each body is byte for byte what the JSON writer makes of its events. The bound is
// max_batch_bytes or the body limit the outlet has learnt from the server, the lower.
TEST_F(BatchLoopTest, FlushesBeforeTheNextEventWouldPassTheByteBound) {
  std::vector<Event> events;
  for (int64_t n = 10; n < 20; ++n) events.push_back(sized(n, 100));
  ASSERT_EQ(arrayJson({events.begin(), events.begin() + 1}).size(), 102u);
  // Three events take 2 + 3 * 100 + 2 bytes: the bound holds three, and one byte less two.
  struct Case {
    size_t maxBatchBytes;
    size_t cap;
    size_t per;
  };
  const Case cases[] = {
      {304, SIZE_MAX, 3}, {303, SIZE_MAX, 2}, {size_t{1} << 20, 304, 3}, {304, 303, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.maxBatchBytes << " bytes, cap " << c.cap);
    outlet.batches.clear();
    outlet.cap = c.cap;
    BatchLoop loop = makeLoop(100, c.maxBatchBytes);
    for (const Event& e : events) queue.pushWaitingForever(Event(e));
    drain(loop, t0 + 1s);
    loop.finish();
    size_t at = 0;
    for (const Batch& b : outlet.batches) {
      const size_t n = std::min(c.per, events.size() - at);
      EXPECT_EQ(b.events, n);
      EXPECT_LE(b.body.size(), std::min(c.maxBatchBytes, c.cap));
      EXPECT_EQ(b.body, arrayJson({events.begin() + at, events.begin() + at + n}));
      at += n;
    }
    EXPECT_EQ(at, events.size());
  }
}

TEST_F(BatchLoopTest, AFullBatchGoesAtOnceNotWithTheNextEvent) {
  BatchLoop loop = makeLoop(100, 304);
  for (int64_t n = 10; n < 13; ++n) queue.pushWaitingForever(sized(n, 100));
  loop.step(t0 + 1s);
  EXPECT_EQ(outlet.sizes(), (std::vector<size_t>{3}));
  EXPECT_EQ(loop.buffered(), 0u);
}

TEST_F(BatchLoopTest, AnEventLargerThanTheBoundGoesAlone) {
  BatchLoop loop = makeLoop(100, 1000);
  std::vector<Event> events = {sized(10, 100),  sized(11, 100),  sized(12, 5000), sized(13, 100),
                               sized(14, 3000), sized(15, 3000), sized(16, 100)};
  for (const Event& e : events) queue.pushWaitingForever(Event(e));
  loop.step(t0 + 1s);
  // The large ones go as soon as they are written; the last small one waits for the tick.
  ASSERT_EQ(outlet.sizes(), (std::vector<size_t>{2, 1, 1, 1, 1}));
  EXPECT_EQ(loop.buffered(), 1u);
  loop.step(t0 + kBatchTick);
  ASSERT_EQ(outlet.sizes(), (std::vector<size_t>{2, 1, 1, 1, 1, 1}));
  const std::vector<std::vector<size_t>> want = {{0, 1}, {2}, {3}, {4}, {5}, {6}};
  for (size_t i = 0; i < want.size(); ++i) {
    std::vector<Event> own;
    for (size_t k : want[i]) own.push_back(events[k]);
    EXPECT_EQ(outlet.batches[i].body, arrayJson(own)) << i;
  }
}

// A chunk that fills several batches by size stops at the bound of held batches and keeps
// the rest of the chunk, in order, for when there is room again.
TEST_F(BatchLoopTest, ByteFlushesStopAtTheBoundAndKeepTheRestOfTheChunk) {
  BatchLoop loop = makeLoop(100, 250);
  for (int64_t n = 10; n < 20; ++n) queue.pushWaitingForever(sized(n, 200));  // one event per batch
  outlet.roomLeft = 2;
  loop.step(t0 + 1s);
  EXPECT_EQ(outlet.sizes(), (std::vector<size_t>{1, 1}));
  EXPECT_TRUE(loop.hasTaken());
  EXPECT_EQ(queue.size(), 0u);  // the whole chunk was taken
  EXPECT_FALSE(loop.wantsEvents());
  loop.step(t0 + 2s);  // still no room: nothing written
  EXPECT_EQ(outlet.batches.size(), 2u);

  outlet.roomLeft = 3;
  loop.step(t0 + 3s);
  EXPECT_EQ(outlet.batches.size(), 5u);
  outlet.roomLeft = -1;
  loop.step(t0 + 4s);
  EXPECT_FALSE(loop.hasTaken());
  loop.finish();
  std::vector<int64_t> sent;
  for (const Batch& b : outlet.batches) {
    for (int64_t n : eventNumbers(b.body)) sent.push_back(n);
  }
  EXPECT_EQ(sent, numberRange(10, 20));
}

TEST_F(BatchLoopTest, TokensAndPlacesFollowTheEventsAcrossAByteFlush) {
  DeliveryTracker tracker;
  BatchLoop loop = makeLoop(100, 250);
  for (int64_t n = 10; n < 14; ++n) {
    Event e = sized(n, 100);
    if (n != 11) e.token = tracker.track(n * 10, n * 10 + 10);
    queue.pushWaitingForever(std::move(e));
  }
  loop.step(t0 + 1s);
  loop.finish();
  ASSERT_EQ(outlet.sizes(), (std::vector<size_t>{2, 2}));
  const Batch& a = outlet.batches[0];
  const Batch& b = outlet.batches[1];
  ASSERT_EQ(a.tokens.size(), 1u);
  EXPECT_EQ(a.tokens[0].start, 100);
  ASSERT_EQ(a.spans.size(), 2u);
  EXPECT_EQ(a.spans[0].end, 101u);
  EXPECT_EQ(a.spans[1].tokens, 1u);
  ASSERT_EQ(b.tokens.size(), 2u);
  EXPECT_EQ(b.tokens[0].start, 120);
  EXPECT_EQ(b.tokens[1].start, 130);
  ASSERT_EQ(b.spans.size(), 2u);
  EXPECT_EQ(b.spans[0].end, 101u);
  EXPECT_EQ(b.spans[0].tokens, 1u);
  EXPECT_EQ(b.spans[1].end, 202u);
  EXPECT_EQ(b.spans[1].tokens, 2u);
}

}  // namespace
}  // namespace agent
