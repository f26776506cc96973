/*
 * Runs a Sender against a local test server and watches it from three sides: the requests the
 * server records, the log lines captured, and the offsets a DeliveryTracker reports. Transfers
 * finish in the background, so a test hands over batches, then blocks on a count of log lines,
 * requests or room callbacks before it checks results. The server's status or responder decides
 * whether a batch is refused and retried or accepted and acknowledged. The first test needs no
 * server and checks only the wording of the messages.
 */
#include "common/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/backoff.h"
#include "common/delivery_tracker.h"
#include "common/logger.h"
#include "support/log_capture.h"
#include "support/test_server.h"

namespace agent {
namespace {

using agent::testing::LogCapture;

using namespace std::chrono_literals;

TEST(SenderMessagesTest, PauseSequenceAsLogged) {
  Backoff backoff(1s, 60s);
  Error err = Error::New("/v1/events: server returned 503 Service Unavailable");
  // Each pause doubles the last until the 60s limit: 32s would become 64s, so it is held at 60s,
  // printed as "1m0s", and stays there.
  const char* want[] = {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"};
  for (const char* pause : want) {
    EXPECT_EQ(sendFailedMessage(100, backoff.next(), err),
              std::string("send failed (100 events), retrying in ") + pause +
                  ": /v1/events: server returned 503 Service Unavailable");
  }
  EXPECT_EQ(heartbeatFailedMessage(Error::New("/v1/heartbeat: server returned 401 Unauthorized")),
            "heartbeat failed: /v1/heartbeat: server returned 401 Unauthorized");
}

// A batch whose body names it; one token per line [start, end) of the tracker's file.
Batch makeBatch(std::string name, DeliveryTracker* tracker,
                std::vector<std::pair<int64_t, int64_t>> lines) {
  Batch b;
  b.body = "[{\"name\":\"" + name + "\"}]";
  // Without a tracker each range still gets a default token, so the batch has as many tokens as
  // events but acknowledges nothing.
  for (auto [start, end] : lines) {
    b.tokens.push_back(tracker != nullptr ? tracker->track(start, end) : DeliveryToken{});
  }
  b.events = lines.size();
  return b;
}

class SenderTest : public ::testing::Test {
 protected:
  // The callback captures the fixture, so the sender must not outlive it; tests keep the sender in
  // a local, which is destroyed first. The client check is an EXPECT because ASSERT can only be
  // used in functions returning void.
  std::unique_ptr<Sender> makeSender(SenderOptions options) {
    Config cfg;
    cfg.ServerURL = server.url();
    cfg.APIKey = "key";
    cfg.AgentID = "site-7";
    auto client = Client::NewClient(cfg, "opnsense");
    EXPECT_FALSE(client.err) << client.err.message();
    return std::make_unique<Sender>(std::move(client.value), options, [this] {
      std::lock_guard lock(mu);
      ++rooms;
      cv.notify_all();
    });
  }
  // The count is cumulative: after waitForRooms(1), waitForRooms(2) waits for one more callback.
  // Callbacks that came before the call count too, and the result is false after 20s.
  bool waitForRooms(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return rooms >= n; });
  }
  // Short pauses keep retries quick: 10ms, 20ms, then 40ms from there on.
  static SenderOptions fast() {
    SenderOptions o;
    o.firstBackoff = 10ms;
    o.maxBackoff = 40ms;
    return o;
  }

  testing::TestServer server;  // first: outlives the sender's connections
  LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, since the callback may run on another thread than the test; never reset within
  // a test.
  int rooms = 0;
};

TEST_F(SenderTest, RetriesUntilAcceptedThenAcknowledges) {
  server.setStatus(503);
  // Declared before the sender, so it is destroyed after it and outlives any tokens the sender
  // still holds.
  DeliveryTracker tracker;
  tracker.setReadOffset(30);
  auto sender = makeSender(fast());
  sender->sendBatch(makeBatch("a", &tracker, {{0, 10}, {10, 20}, {20, 30}}));
  EXPECT_EQ(sender->held(), 1u);
  ASSERT_TRUE(log.waitForLines(5));
  EXPECT_EQ(tracker.safeOffset(), 0);

  server.setStatus(200);
  ASSERT_TRUE(waitForRooms(1));
  EXPECT_EQ(sender->held(), 0u);
  EXPECT_EQ(tracker.safeOffset(), 30);
  std::vector<std::string> lines = log.lines();
  // Only the first five lines are compared, as more attempts may fail before the status changes to
  // 200.
  const char* pauses[] = {"10ms", "20ms", "40ms", "40ms", "40ms"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i], std::string("send failed (3 events), retrying in ") + pauses[i] +
                            ": /v1/events: server returned 503 Service Unavailable");
  }
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.path, "/v1/events");
    EXPECT_EQ(r.body, "[{\"name\":\"a\"}]");
  }
}

TEST_F(SenderTest, AcknowledgementsOutOfOrderKeepTheOldestPendingLine) {
  // Batch a (lines 0-20) is refused until told otherwise; batch b (20-40) goes through.
  std::atomic<bool> acceptA{false};
  server.setResponder([&](const testing::RecordedRequest& r) {
    return r.body.find("\"a\"") != std::string::npos && !acceptA ? 503 : 200;
  });
  DeliveryTracker tracker;
  tracker.setReadOffset(40);
  auto sender = makeSender(fast());
  sender->sendBatch(makeBatch("a", &tracker, {{0, 10}, {10, 20}}));
  sender->sendBatch(makeBatch("b", &tracker, {{20, 30}, {30, 40}}));
  // Only b can cause this callback, because a is still refused. Its two tokens stay pending, and
  // as the older starts at 0 the safe offset stays 0 although 20-40 is acknowledged.
  ASSERT_TRUE(waitForRooms(1));
  EXPECT_EQ(tracker.pending(), 2u);
  EXPECT_EQ(tracker.safeOffset(), 0);

  acceptA = true;
  ASSERT_TRUE(waitForRooms(2));
  EXPECT_EQ(tracker.pending(), 0u);
  EXPECT_EQ(tracker.safeOffset(), 40);
}

TEST_F(SenderTest, BatchesOfTwoFilesAcknowledgeEach) {
  DeliveryTracker first, second;
  first.setReadOffset(20);
  second.setReadOffset(7);
  auto sender = makeSender(fast());
  Batch b = makeBatch("mixed", &first, {{0, 10}, {10, 20}});
  // The batch now carries tokens of two trackers plus an untracked one, 2 + 1 + 1 = 4 events; one
  // acceptance must move both trackers.
  b.tokens.push_back(second.track(0, 7));
  b.tokens.push_back(DeliveryToken{});  // an event nobody tracks
  b.events = 4;
  sender->sendBatch(std::move(b));
  ASSERT_TRUE(waitForRooms(1));
  EXPECT_EQ(first.safeOffset(), 20);
  EXPECT_EQ(second.safeOffset(), 7);
}

TEST_F(SenderTest, NoMoreThanMaxTransfersAtOnce) {
  std::atomic<int> active{0}, most{0};
  server.setResponder([&](const testing::RecordedRequest&) {
    int now = ++active;
    int seen = most.load();
    // Raises the maximum without losing a concurrent update: a failed exchange reloads seen, and
    // the loop ends once the stored value is at least now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holding each request open lets transfers overlap, without which the maximum might never
    // reach 2.
    std::this_thread::sleep_for(30ms);
    --active;
    return 200;
  });
  SenderOptions options = fast();
  options.maxTransfers = 2;
  auto sender = makeSender(options);
  for (int i = 0; i < 8; ++i) sender->sendBatch(makeBatch(std::to_string(i), nullptr, {{0, 1}}));
  ASSERT_TRUE(waitForRooms(8));
  EXPECT_EQ(most, 2);  // batches go out side by side, but never more than two
  EXPECT_EQ(server.requestCount(), 8u);
}

TEST_F(SenderTest, HeartbeatDoesNotWaitBehindBatches) {
  // Every batch transfer is held up by the server; a heartbeat still goes out.
  std::atomic<bool> release{false};
  server.setResponder([&](const testing::RecordedRequest& r) {
    // The refusal produces a log line, which shows the test that the heartbeat was answered while
    // the batch is still held.
    if (r.path == "/v1/heartbeat") return 401;
    while (!release) std::this_thread::sleep_for(5ms);
    return 200;
  });
  SenderOptions options = fast();
  // With a single transfer allowed, the slow batch uses it up; the wait for its request below
  // makes sure of that before the heartbeat is sent.
  options.maxTransfers = 1;
  auto sender = makeSender(options);
  sender->sendBatch(makeBatch("slow", nullptr, {{0, 1}}));
  ASSERT_TRUE(server.waitForRequests(1));
  sender->sendHeartbeat();
  ASSERT_TRUE(log.waitForLines(1));
  EXPECT_EQ(log.lines()[0], "heartbeat failed: /v1/heartbeat: server returned 401 Unauthorized");
  release = true;
  ASSERT_TRUE(waitForRooms(1));
  EXPECT_EQ(log.lines().size(), 1u);  // a failed heartbeat is not retried
}

TEST_F(SenderTest, HasRoomUntilTheBoundOfHeldBatches) {
  // Refused batches are kept for retry, so both stay held: one of two leaves room, two do not.
  // Accepting either one makes room again.
  server.setStatus(503);
  SenderOptions options = fast();
  options.maxHeldBatches = 2;
  auto sender = makeSender(options);
  EXPECT_TRUE(sender->hasRoom());
  sender->sendBatch(makeBatch("a", nullptr, {{0, 1}}));
  EXPECT_TRUE(sender->hasRoom());
  sender->sendBatch(makeBatch("b", nullptr, {{0, 1}}));
  EXPECT_FALSE(sender->hasRoom());
  server.setStatus(200);
  ASSERT_TRUE(waitForRooms(1));
  EXPECT_TRUE(sender->hasRoom());
}

TEST_F(SenderTest, DestructorStopsWithTransfersUnderWay) {
  server.setHang(true);
  DeliveryTracker tracker;
  auto sender = makeSender(fast());
  sender->sendBatch(makeBatch("a", &tracker, {{0, 10}}));
  sender->sendHeartbeat();
  // Both requests must have reached the hanging server, or the reset would not meet transfers
  // under way.
  ASSERT_TRUE(server.waitForRequests(2));
  sender.reset();                    // returns without waiting for the answers
  EXPECT_EQ(tracker.pending(), 1u);  // dropped, not acknowledged
}

}  // namespace
}  // namespace agent
