#include "common/batcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/batch_loop.h"
#include "common/delivery_tracker.h"
#include "common/json_writer.h"
#include "common/logger.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace agent {
namespace {

using agent::testing::LogCapture;

using namespace std::chrono_literals;
using Clock = BatchLoop::Clock;

Event numbered(int64_t n) {
  Event e;
  e.Set("n", n);
  return e;
}

// The numbers of the events in a body made of numbered events.
std::vector<int64_t> eventNumbers(std::string_view body) {
  std::vector<int64_t> out;
  for (size_t at = body.find("\"n\":"); at != std::string_view::npos;
       at = body.find("\"n\":", at + 1)) {
    int64_t n = 0;
    std::from_chars(body.data() + at + 4, body.data() + body.size(), n);
    out.push_back(n);
  }
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t n = from; n < to; ++n) out.push_back(n);
  return out;
}

// Takes the place of the sender: records what the loop hands over.
struct RecordingOutlet : BatchOutlet {
  bool room = true;
  std::vector<Batch> batches;
  int heartbeats = 0;

  bool hasRoom() const override { return room; }
  void sendBatch(Batch batch) override { batches.push_back(std::move(batch)); }
  void sendHeartbeat() override { ++heartbeats; }

  std::vector<size_t> sizes() const {
    std::vector<size_t> out;
    for (const Batch& b : batches) out.push_back(b.events);
    return out;
  }
};

// ---- The loop's decisions, step by step -------------------------------------------------

class BatchLoopTest : public ::testing::Test {
 protected:
  static constexpr auto kBatchTick = 5s;
  static constexpr auto kHeartbeatTick = 30s;

  BatchLoop makeLoop(size_t batchSize) {
    return BatchLoop(queue, outlet, batchSize, kBatchTick, kHeartbeatTick, t0);
  }
  void submit(int64_t from, int64_t to) {
    for (int64_t n = from; n < to; ++n) queue.push(numbered(n));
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
  EXPECT_EQ(sent, range(0, 250));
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
  EXPECT_EQ(eventNumbers(outlet.batches[0].body), range(0, 5));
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
  for (int64_t n = 0; n < 3; ++n) events.push_back(numbered(n));
  events[0].token = tracker.track(0, 10);
  events[2].token = tracker.track(10, 25);  // events[1] has nobody waiting for it
  std::string want;
  appendEventsJson(want, events);
  for (Event& e : events) queue.push(std::move(e));

  loop.step(t0 + 1s);
  ASSERT_EQ(outlet.batches.size(), 1u);
  const Batch& b = outlet.batches[0];
  EXPECT_EQ(b.body, want);
  EXPECT_EQ(b.events, 3u);
  ASSERT_EQ(b.tokens.size(), 2u);
  EXPECT_EQ(b.tokens[0].start, 0);
  EXPECT_EQ(b.tokens[1].start, 10);
}

// ---- The whole batcher against a real local server --------------------------------------

// Accepts or refuses event batches as told and keeps what it accepted.
class Ingest {
 public:
  explicit Ingest(testing::TestServer& server) {
    server.setResponder([this](const testing::RecordedRequest& r) { return answer(r); });
  }

  void setEventStatus(int status) {
    std::lock_guard lock(mu_);
    eventStatus_ = status;
  }
  void setHeartbeatStatus(int status) {
    std::lock_guard lock(mu_);
    heartbeatStatus_ = status;
  }
  // The sizes of the accepted batches, in order of arrival, with when each arrived.
  std::vector<size_t> acceptedSizes() const {
    std::lock_guard lock(mu_);
    return acceptedSizes_;
  }
  std::vector<Clock::time_point> acceptedAt() const {
    std::lock_guard lock(mu_);
    return acceptedAt_;
  }
  // Every event number accepted, sorted, repeats included.
  std::vector<int64_t> acceptedEvents() const {
    std::lock_guard lock(mu_);
    return {accepted_.begin(), accepted_.end()};
  }
  bool waitForEvents(size_t n, std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_.size() >= n; });
  }

 private:
  int answer(const testing::RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.path == "/v1/heartbeat") return heartbeatStatus_;
    if (eventStatus_ < 300) {
      std::vector<int64_t> numbers = eventNumbers(r.body);
      accepted_.insert(numbers.begin(), numbers.end());
      acceptedSizes_.push_back(numbers.size());
      acceptedAt_.push_back(Clock::now());
      cv_.notify_all();
    }
    return eventStatus_;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int eventStatus_ = 200;
  int heartbeatStatus_ = 200;
  std::multiset<int64_t> accepted_;
  std::vector<size_t> acceptedSizes_;
  std::vector<Clock::time_point> acceptedAt_;
};

class BatcherTest : public ::testing::Test {
 protected:
  // Starts the loop on a thread of its own; the batcher stops and joins at the end.
  void start(int64_t batchSize, BatcherOptions options) {
    Config cfg;
    cfg.ServerURL = server.url();
    cfg.APIKey = "key";
    cfg.AgentID = "site-7";
    cfg.BatchSize = batchSize;
    cfg.BatchIntervalSecs = 5;
    cfg.HeartbeatIntervalSecs = 30;
    auto client = Client::NewClient(cfg, "opnsense");
    ASSERT_FALSE(client.err) << client.err.message();
    batcher = NewBatcher(std::move(client.value), cfg, options);
  }
  void run() {
    startedAt = Clock::now();
    loop = std::thread([this] { batcher->Run(); });
  }
  void TearDown() override {
    if (batcher) batcher->Stop();
    if (loop.joinable()) loop.join();
    batcher.reset();
  }

  static BatcherOptions fast() {
    BatcherOptions o;
    o.firstBackoff = 10ms;
    o.maxBackoff = 40ms;
    o.batchInterval = 1h;
    o.heartbeatInterval = 1h;
    return o;
  }

  testing::TestServer server;  // first: outlives the batcher's connections
  Ingest ingest{server};
  DeliveryTracker tracker;  // outlives the sender, which acknowledges to it
  LogCapture log;
  std::unique_ptr<Batcher> batcher;
  std::thread loop;
  Clock::time_point startedAt;
};

TEST_F(BatcherTest, CountFlushesGoAtOnceTheRestAtTheTick) {
  BatcherOptions options = fast();
  options.batchInterval = 300ms;
  start(100, options);
  for (int64_t n = 0; n < 250; ++n) batcher->Submit(numbered(n));  // room for 400
  run();
  ASSERT_TRUE(ingest.waitForEvents(250));
  EXPECT_EQ(ingest.acceptedSizes(), (std::vector<size_t>{100, 100, 50}));
  EXPECT_GE(ingest.acceptedAt()[2] - startedAt, 300ms);
  EXPECT_EQ(ingest.acceptedEvents(), range(0, 250));
}

TEST_F(BatcherTest, RefusedBatchIsRetriedWithGrowingPausesUntilAccepted) {
  ingest.setEventStatus(503);
  start(5, fast());
  run();
  for (int64_t n = 0; n < 5; ++n) batcher->Submit(numbered(n));
  ASSERT_TRUE(log.waitForLines(4));
  ingest.setEventStatus(200);
  ASSERT_TRUE(ingest.waitForEvents(5));
  EXPECT_EQ(ingest.acceptedEvents(), range(0, 5));

  std::vector<std::string> lines = log.lines();
  const char* pauses[] = {"10ms", "20ms", "40ms", "40ms"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i], std::string("send failed (5 events), retrying in ") + pauses[i] +
                            ": /v1/events: server returned 503 Service Unavailable");
  }
}

TEST_F(BatcherTest, RefusedHeartbeatLogsOneLinePerTick) {
  ingest.setHeartbeatStatus(401);
  BatcherOptions options = fast();
  options.heartbeatInterval = 50ms;
  start(100, options);
  run();
  ASSERT_TRUE(log.waitForLines(3));
  batcher->Stop();
  loop.join();
  batcher.reset();  // no heartbeat under way any more

  size_t heartbeats = 0;
  for (const auto& r : server.requests()) heartbeats += r.path == "/v1/heartbeat";
  std::vector<std::string> lines = log.lines();
  // One line per heartbeat sent, none retried; the last may have been cut short by the stop.
  EXPECT_GE(heartbeats, lines.size());
  EXPECT_LE(heartbeats, lines.size() + 1);
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "heartbeat failed: /v1/heartbeat: server returned 401 Unauthorized");
  }
}

// At the bound of held batches the loop takes no more events, the queue fills and Submit
// waits; once the server accepts again every event arrives and every line is acknowledged.
TEST_F(BatcherTest, AtTheBoundSubmitWaitsAndNothingIsLost) {
  ingest.setEventStatus(503);
  BatcherOptions options = fast();
  options.maxHeldBatches = 2;
  start(2, options);
  run();

  constexpr int64_t kEvents = 40;
  std::atomic<int64_t> submitted{0};
  std::thread source([&] {
    for (int64_t n = 0; n < kEvents; ++n) {
      Event e = numbered(n);
      e.token = tracker.track(n * 10, n * 10 + 10);
      tracker.setReadOffset(n * 10 + 10);
      batcher->Submit(std::move(e));
      ++submitted;
    }
  });
  // Two batches of two held, eight events in the queue, the source waiting on the 13th.
  EXPECT_TRUE(server.waitForRequests(2));  // no ASSERT: the source must be joined
  for (int i = 0; i < 100 && submitted < 12; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(submitted, 12);
  EXPECT_EQ(tracker.safeOffset(), 0);

  ingest.setEventStatus(200);
  source.join();
  ASSERT_TRUE(ingest.waitForEvents(kEvents));
  EXPECT_EQ(ingest.acceptedEvents(), range(0, kEvents));
  StopSignal never;
  EXPECT_TRUE(tracker.waitIdle(never, 10ms));
  EXPECT_EQ(tracker.safeOffset(), kEvents * 10);
}

}  // namespace
}  // namespace agent
