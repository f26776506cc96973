#include "common/pipeline/batcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/batch/batch_loop.h"
#include "common/delivery/delivery_tracker.h"
#include "support/log_capture.h"
#include "support/numbered_events.h"
#include "support/test_server.h"

namespace agent {
namespace {

using agent::testing::eventNumbers;
using agent::testing::LogCapture;
using agent::testing::numberedEvent;
using agent::testing::numberRange;

using namespace std::chrono_literals;

// The whole batcher against a real local server.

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
  // Event bodies larger than this are answered 413 (as nginx does past client_max_body_size).
  void setMaxBody(size_t bytes) {
    std::lock_guard lock(mu_);
    maxBody_ = bytes;
  }
  // The sizes of the accepted batches, in order of arrival.
  std::vector<size_t> acceptedSizes() const {
    std::lock_guard lock(mu_);
    return acceptedSizes_;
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
    if (r.body.size() > maxBody_) return 413;
    if (eventStatus_ < 300) {
      std::vector<int64_t> numbers = eventNumbers(r.body);
      accepted_.insert(numbers.begin(), numbers.end());
      acceptedSizes_.push_back(numbers.size());
      cv_.notify_all();
    }
    return eventStatus_;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int eventStatus_ = 200;
  int heartbeatStatus_ = 200;
  size_t maxBody_ = SIZE_MAX;
  std::multiset<int64_t> accepted_;
  std::vector<size_t> acceptedSizes_;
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
  // As the sources submit: giving up only at their stop, which these tests never raise.
  void submit(Event event) {
    ASSERT_TRUE(batcher->SubmitOrGiveUp(event, [] { return true; }));
  }
  void run() {
    loop = std::thread([this] { batcher->Run(); });
  }
  void TearDown() override {
    if (batcher) batcher->Stop();
    if (loop.joinable()) loop.join();
    batcher.reset();
  }

  static BatcherOptions fast() {
    BatcherOptions o;
    o.sender.firstBackoff = 10ms;
    o.sender.maxBackoff = 40ms;
    o.sender.jitter = [] { return 0.0; };  // the steps themselves: the lines are known
    o.batchInterval = 1h;
    o.heartbeatInterval = 1h;
    return o;
  }

  testing::TestServer server;  // first: outlives the batcher's connections
  Ingest ingest{server};
  DeliveryTracker tracker{"filterlog"};  // outlives the sender, which acknowledges to it
  LogCapture log;
  std::unique_ptr<Batcher> batcher;
  std::thread loop;
};

TEST_F(BatcherTest, CountFlushesGoAtOnceTheRestAtTheTick) {
  BatcherOptions options = fast();
  options.batchInterval = 300ms;
  start(100, options);
  for (int64_t n = 0; n < 250; ++n) submit(numberedEvent(n));  // room for 400
  run();
  ASSERT_TRUE(ingest.waitForEvents(250));
  // When the rest goes is the loop's, step by step: FlushesOnCountAndTheRestAtTheTick.
  EXPECT_EQ(ingest.acceptedSizes(), (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(ingest.acceptedEvents(), numberRange(0, 250));
}

// Events queued at the stop: the loop's last collect takes one more chunk of them, which the
// last flush sends; the rest stay in the queue.
TEST_F(BatcherTest, StopSendsOneMoreChunkOfTheQueueAndNoMore) {
  start(1000, fast());
  for (int64_t n = 0; n < 300; ++n) submit(numberedEvent(n));
  batcher->Stop();
  run();
  loop.join();  // every batch of the loop's is handed over, and held until answered
  for (int i = 0; i < 2000 && batcher->heldBatches() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(batcher->heldBatches(), 0u);
  EXPECT_EQ(ingest.acceptedSizes(), (std::vector<size_t>{BatchLoop::kChunk}));
  EXPECT_EQ(ingest.acceptedEvents(), numberRange(0, BatchLoop::kChunk));
}

// The run of refusals is logged at its start and at its end, not at each attempt.
TEST_F(BatcherTest, RefusedBatchIsRetriedUntilAccepted) {
  ingest.setEventStatus(503);
  start(5, fast());
  run();
  for (int64_t n = 0; n < 5; ++n) submit(numberedEvent(n));
  ASSERT_TRUE(server.waitForRequests(4));
  ingest.setEventStatus(200);
  ASSERT_TRUE(ingest.waitForEvents(5));
  EXPECT_EQ(ingest.acceptedEvents(), numberRange(0, 5));

  ASSERT_TRUE(log.waitForLines(2));  // the answer is taken after the server recorded it
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "send failed (5 events), retrying in 10ms: /v1/events: server returned 503 Service "
            "Unavailable");
  EXPECT_TRUE(lines[1].starts_with("send works again after ")) << lines[1];
}

TEST_F(BatcherTest, RefusedHeartbeatsGoOutEachTickAndLogOneLineForTheRun) {
  ingest.setHeartbeatStatus(401);
  BatcherOptions options = fast();
  options.heartbeatInterval = 50ms;
  start(100, options);
  run();
  // Nothing but heartbeats is posted: each tick sends one, refused as the one before.
  ASSERT_TRUE(server.waitForRequests(4));
  batcher->Stop();
  loop.join();
  batcher.reset();  // no heartbeat under way any more

  // A run of failed heartbeats is logged as one of failed sends: its first failure in full,
  // the next line a minute later at the soonest.
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "heartbeat failed: /v1/heartbeat: server returned 401 Unauthorized");
}

// At the bound of held batches the loop takes no more events, the queue fills and
// SubmitOrGiveUp waits; once the server accepts again every event arrives and every line is
// acknowledged.
TEST_F(BatcherTest, AtTheBoundSubmitWaitsAndNothingIsLost) {
  ingest.setEventStatus(503);
  BatcherOptions options = fast();
  options.sender.maxHeldBatches = 2;
  start(2, options);
  run();

  constexpr int64_t kEvents = 40;
  std::atomic<int64_t> submitted{0};
  std::thread source([&] {
    for (int64_t n = 0; n < kEvents; ++n) {
      Event e = numberedEvent(n);
      e.token = tracker.track(n * 10, n * 10 + 10);
      tracker.setReadOffset(n * 10 + 10);
      submit(std::move(e));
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
  EXPECT_EQ(ingest.acceptedEvents(), numberRange(0, kEvents));
  StopSignal never;
  EXPECT_TRUE(tracker.waitIdle(never, 10ms));
  EXPECT_EQ(tracker.safeOffset(), kEvents * 10);
}

// The wedge this guards against: one event the server can never take, in a batch with
// others, while the bound of held batches is small. The batch is split until that event is
// alone, the event is dropped with one line, and every other event arrives; the tracker's
// offset reaches the end, as if the dropped one had been accepted.
TEST_F(BatcherTest, AnEventTheServerNeverTakesIsDroppedAndHoldsNothingBack) {
  ingest.setMaxBody(2000);
  BatcherOptions options = fast();
  options.sender.maxHeldBatches = 2;  // batches of ten by count only: the tick is an hour away
  start(10, options);
  run();
  constexpr int64_t kEvents = 100;
  constexpr int64_t kHuge = 37;
  for (int64_t n = 0; n < kEvents; ++n) {
    Event e = n == kHuge ? numberedEvent(n, "pad", std::string(10000, 'x')) : numberedEvent(n);
    e.token = tracker.track(n * 10, n * 10 + 10);
    tracker.setReadOffset(n * 10 + 10);
    submit(std::move(e));
  }
  StopSignal never;
  ASSERT_TRUE(tracker.waitIdle(never, 10ms));
  EXPECT_EQ(tracker.safeOffset(), kEvents * 10);
  std::vector<int64_t> want = numberRange(0, kEvents);
  want.erase(want.begin() + kHuge);
  EXPECT_EQ(ingest.acceptedEvents(), want);

  // Events 30-39 are refused once; with the limit learnt, the halves are cut to fit without
  // asking (35-39 as 2 and 3, then 37-39 as 1 and 2), and 37 alone is refused over twice the
  // longest pause, then dropped. The first refusal of 37 alone is logged; batches accepted
  // between its refusals may end that run of failures (one line), and a run that starts
  // again within the minute is not logged.
  std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
  ASSERT_LE(lines.size(), 4u) << ::testing::PrintToString(lines);
  const std::string refused = ": /v1/events: server returned 413 Payload Too Large";
  EXPECT_TRUE(lines[0].starts_with("batch too large for the server, splitting it (10 events, "));
  EXPECT_TRUE(lines[1].starts_with("send failed (1 events), retrying in "));
  if (lines.size() == 4) {
    EXPECT_EQ(lines[2], "send works again after 1 failed attempts in 0s");
  }
  EXPECT_EQ(lines.back(),
            "event too large for the server, dropped (filterlog line at offset 370, "
            "10019 bytes, 10019 on the wire)" +
                refused);
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(lines[i].ends_with(refused)) << lines[i];
}

}  // namespace
}  // namespace agent
