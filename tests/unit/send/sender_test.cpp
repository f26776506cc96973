#include "common/send/sender.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/logger.h"
#include "common/batch/batch.h"
#include "common/delivery/delivery_tracker.h"
#include "common/send/backoff.h"
#include "support/log_capture.h"
#include "support/numbered_events.h"
#include "support/test_server.h"

namespace agent {
namespace {

using agent::testing::eventNumbers;
using agent::testing::LogCapture;

using namespace std::chrono_literals;

TEST(SenderMessagesTest, PauseSequenceAsLogged) {
  Backoff backoff(1s, 60s);
  Error err = Error::New("/v1/events: server returned 503 Service Unavailable");
  const char* want[] = {"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"};
  for (const char* pause : want) {
    EXPECT_EQ(sendFailedMessage(100, backoff.next(), err),
              std::string("send failed (100 events), retrying in ") + pause +
                  ": /v1/events: server returned 503 Service Unavailable");
  }
  EXPECT_EQ(heartbeatFailedMessage(Error::New("/v1/heartbeat: server returned 401 Unauthorized")),
            "heartbeat failed: /v1/heartbeat: server returned 401 Unauthorized");

  Error tooLarge = Error::New("/v1/events: server returned 413 Payload Too Large");
  EXPECT_EQ(batchTooLargeMessage(100, 1048577, 201733, tooLarge),
            "batch too large for the server, splitting it (100 events, 1048577 bytes, 201733 on "
            "the wire): /v1/events: server returned 413 Payload Too Large");
  DeliveryTracker suricata("suricata");
  DeliveryToken token = suricata.track(123456, 2580000);
  EXPECT_EQ(eventDroppedMessage(&token, 2457602, 2457602, tooLarge),
            "event too large for the server, dropped (suricata line at offset 123456, 2457602 "
            "bytes, 2457602 on the wire): /v1/events: server returned 413 Payload Too Large");
  EXPECT_EQ(eventDroppedMessage(nullptr, 2457602, 402211, tooLarge),
            "event too large for the server, dropped (2457602 bytes, 402211 on the wire): "
            "/v1/events: server returned 413 Payload Too Large");
  EXPECT_EQ(eventRefusedMessage(812, 455),
            "the server refuses a single event of 812 bytes (455 on the wire) as too large: it "
            "is kept and retried; raise the server's limit of a request body above that");
}

// A batch whose body names it; one token per line [start, end) of the tracker's file.
Batch makeBatch(std::string name, DeliveryTracker* tracker,
                std::vector<std::pair<int64_t, int64_t>> lines) {
  Batch b;
  b.body = "[{\"name\":\"" + name + "\"}]";
  for (auto [start, end] : lines) {
    b.tokens.push_back(tracker != nullptr ? tracker->track(start, end) : DeliveryToken{});
  }
  b.events = lines.size();
  return b;
}

// A batch as the batcher writes it: events {"n":<number>,"pad":"xx..."} with the pad's
// length given, each tracked as the line [n * 10, n * 10 + 10) of the tracker's file.
Batch writtenBatch(DeliveryTracker& tracker, std::vector<std::pair<int64_t, size_t>> events) {
  BatchWriter writer(1 << 20);
  for (auto [n, pad] : events) {
    Event e;
    e.Set("n", n);
    e.Set("pad", std::string(pad, 'x'));
    e.token = tracker.track(n * 10, n * 10 + 10);
    writer.add(e);
  }
  return writer.take();
}

class SenderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Sender> makeSender(SenderOptions options, std::string compression = "none",
                                     BodyPool* pool = nullptr) {
    Config cfg;
    cfg.ServerURL = server.url();
    cfg.APIKey = "key";
    cfg.AgentID = "site-7";
    cfg.Compression = std::move(compression);
    auto client = Client::NewClient(cfg, "opnsense");
    EXPECT_FALSE(client.err) << client.err.message();
    return std::make_unique<Sender>(
        std::move(client.value), options,
        [this] {
          std::lock_guard lock(mu);
          ++rooms;
          cv.notify_all();
        },
        pool);
  }
  bool waitForRooms(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return rooms >= n; });
  }
  static SenderOptions fast() {
    SenderOptions o;
    o.firstBackoff = 10ms;
    o.maxBackoff = 40ms;
    o.jitter = [] { return 0.0; };  // the steps themselves: the lines are known
    return o;
  }

  // Answers 413 to event bodies larger than `maxBody`, and 200 (recording the events) to the
  // others; `before` may decide otherwise first (a status, or 0 to go on).
  void answerTooLargeAbove(size_t maxBody,
                           std::function<int(const testing::RecordedRequest&)> before = {}) {
    server.setResponder([this, maxBody, before](const testing::RecordedRequest& r) {
      if (before) {
        if (int status = before(r)) return status;
      }
      if (r.body.size() > maxBody) return 413;
      std::lock_guard lock(mu);
      for (int64_t n : eventNumbers(r.body)) accepted.insert(n);
      return 200;
    });
  }
  void splitUntilEachPartFits(const std::string& compression);
  std::multiset<int64_t> acceptedEvents() {
    std::lock_guard lock(mu);
    return accepted;
  }

  testing::TestServer server;  // first: outlives the sender's connections
  LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  int rooms = 0;
  std::multiset<int64_t> accepted;
};

TEST_F(SenderTest, RetriesUntilAcceptedThenAcknowledges) {
  server.setStatus(503);
  DeliveryTracker tracker;
  tracker.setReadOffset(30);
  auto sender = makeSender(fast());
  sender->sendBatch(makeBatch("a", &tracker, {{0, 10}, {10, 20}, {20, 30}}));
  EXPECT_EQ(sender->held(), 1u);
  ASSERT_TRUE(server.waitForRequests(5));
  EXPECT_EQ(tracker.safeOffset(), 0);

  server.setStatus(200);
  ASSERT_TRUE(waitForRooms(1));
  EXPECT_EQ(sender->held(), 0u);
  EXPECT_EQ(tracker.safeOffset(), 30);
  // One run of failures: its first line, and its end.
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "send failed (3 events), retrying in 10ms: /v1/events: server returned 503 Service "
            "Unavailable");
  EXPECT_EQ(lines[1], fmt::format("send works again after {} failed attempts in 0s",
                                  server.requestCount() - 1));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.path, "/v1/events");
    EXPECT_EQ(r.body, "[{\"name\":\"a\"}]");
  }
}

// The body is lent to the transfer: a refused one must come back for its retry, and an
// accepted one (plain or compressed on the wire) to the pool, emptied.
TEST_F(SenderTest, AcceptedBodyGoesToThePoolAfterItsRetries) {
  for (std::string compression : {"none", "gzip"}) {
    SCOPED_TRACE(compression);
    server.setStatus(503);
    BodyPool pool(4, 1 << 20);
    auto sender = makeSender(fast(), compression, &pool);
    rooms = 0;
    const size_t before = server.requestCount();
    sender->sendBatch(makeBatch("a", nullptr, {{0, 10}}));
    ASSERT_TRUE(server.waitForRequests(before + 2));
    EXPECT_EQ(pool.kept(), 0u);
    server.setStatus(200);
    ASSERT_TRUE(waitForRooms(1));
    EXPECT_EQ(pool.kept(), 1u);
    EXPECT_EQ(pool.take(0), "");
    EXPECT_EQ(server.requests().back().body, "[{\"name\":\"a\"}]");
    sender.reset();
    log.clear();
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
  b.tokens.push_back(second.track(0, 7));
  b.tokens.push_back(DeliveryToken{});  // an event nobody tracks
  b.events = 4;
  sender->sendBatch(std::move(b));
  ASSERT_TRUE(waitForRooms(1));
  EXPECT_EQ(first.safeOffset(), 20);
  EXPECT_EQ(second.safeOffset(), 7);
}

// How many transfers at once, and how that follows the server: send_schedule_test, step by
// step.

TEST_F(SenderTest, HeartbeatDoesNotWaitBehindBatches) {
  // Every batch transfer is held up by the server; a heartbeat still goes out.
  std::atomic<bool> release{false};
  server.setResponder([&](const testing::RecordedRequest& r) {
    if (r.path == "/v1/heartbeat") return 401;
    while (!release) std::this_thread::sleep_for(5ms);
    return 200;
  });
  SenderOptions options = fast();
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
  ASSERT_TRUE(server.waitForRequests(2));
  sender.reset();                    // returns without waiting for the answers
  EXPECT_EQ(tracker.pending(), 1u);  // dropped, not acknowledged
}

// A 413 splits the batch in halves, each sent at once and split again on another 413, until
// every part fits; every event arrives once, the lines are acknowledged, and nothing stays held.
// Compressed, each half is cut from the plain body and compressed on its own (the server here
// limits the inflated size, so the cuts are the same).
TEST_F(SenderTest, BatchAnsweredTooLargeIsSplitUntilEachPartFits) {
  for (const std::string compression : {"none", "gzip"}) {
    SCOPED_TRACE(compression);
    log.clear();
    server.setResponder({});
    {
      std::lock_guard lock(mu);
      rooms = 0;
      accepted.clear();
    }
    const size_t before = server.requestCount();
    splitUntilEachPartFits(compression);
    const auto requests = server.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].headerCount("Content-Encoding"), compression == "gzip" ? 1u : 0u);
    }
  }
}

void SenderTest::splitUntilEachPartFits(const std::string& compression) {
  DeliveryTracker tracker("filterlog");
  tracker.setReadOffset(80);
  std::vector<std::pair<int64_t, size_t>> events;
  for (int64_t n = 0; n < 8; ++n) events.push_back({n, 100});  // 116 bytes of JSON each
  Batch batch = writtenBatch(tracker, events);
  ASSERT_EQ(batch.body.size(), 8 * 116 + 7 + 2u);
  answerTooLargeAbove(2 * 116 + 3);  // two events fit, three do not
  auto sender = makeSender(fast(), compression);
  sender->sendBatch(std::move(batch));
  ASSERT_TRUE(waitForRooms(4));  // the four parts of two
  EXPECT_EQ(acceptedEvents(), (std::multiset<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(tracker.safeOffset(), 80);
  EXPECT_EQ(tracker.pending(), 0u);
  EXPECT_EQ(sender->held(), 0u);
  EXPECT_EQ(sender->heldBytes(), 0u);

  // 8 events, then 4 and 4: three splits, each logged once.
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  const std::string refused = ": /v1/events: server returned 413 Payload Too Large";
  // The size as sent: the plain one, or that of the compressed body (the server's limit).
  auto split = [&](int events, int bytes) {
    const std::string wire = compression == "gzip" ? "[1-9][0-9]*" : std::to_string(bytes);
    return std::regex(fmt::format(R"(batch too large for the server, splitting it \({} events, )"
                                  R"({} bytes, {} on the wire\))",
                                  events, bytes, wire) +
                      refused);
  };
  EXPECT_TRUE(std::regex_match(lines[0], split(8, 937))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], split(4, 469))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], split(4, 469))) << lines[2];
  if (compression == "gzip") {
    EXPECT_EQ(lines[0].find("937 on the wire"), std::string::npos);
  }
  // Each request's body is a whole JSON array of its own events.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.body.front(), '[');
    EXPECT_EQ(r.body.back(), ']');
    EXPECT_EQ(r.body.find(",,"), std::string::npos);
  }
}

// One event still answered 413 alone, larger than a body the server took, can never be
// delivered: dropped with one line naming its source, the offset of its line and its size,
// and acknowledged, so that the offset moves on. The other events of its batch arrive.
TEST_F(SenderTest, SingleEventAnsweredTooLargeIsDroppedAndAcknowledged) {
  DeliveryTracker tracker("suricata");
  tracker.setReadOffset(50);
  answerTooLargeAbove(1000);
  auto sender = makeSender(fast());
  sender->sendBatch(writtenBatch(tracker, {{0, 10}, {1, 10}}));
  ASSERT_TRUE(waitForRooms(1));
  sender->sendBatch(writtenBatch(tracker, {{2, 5000}, {3, 10}, {4, 10}}));
  StopSignal never;
  ASSERT_TRUE(tracker.waitIdle(never, 10ms));
  EXPECT_EQ(tracker.safeOffset(), 50);
  EXPECT_EQ(acceptedEvents(), (std::multiset<int64_t>{0, 1, 3, 4}));
  ASSERT_TRUE(waitForRooms(3));  // [0 1] [2] [3 4]: and [2] is done once dropped
  EXPECT_EQ(sender->held(), 0u);
  EXPECT_EQ(sender->heldBytes(), 0u);

  // [2 3 4], then [2] alone until dropped: the first of its refusals logged, and the end of
  // that run if [3 4] was accepted after it.
  std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("batch too large for the server, splitting it (3 events, "));
  EXPECT_TRUE(lines[1].starts_with("send failed (1 events), retrying in "));
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "send works again after 1 failed attempts in 0s");
  }
  EXPECT_LE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(),
            "event too large for the server, dropped (suricata line at offset 20, 5018 bytes, 5018 "
            "on the wire): /v1/events: server returned 413 Payload Too Large");
}

// The halves take the whole's place in the accounting: one more held batch, not one byte
// more than the whole was counted for; and a half refused otherwise is retried as ever.
TEST_F(SenderTest, HalvesHoldNoMoreBytesThanTheWholeAndRetryOtherRefusals) {
  DeliveryTracker tracker("filterlog");
  tracker.setReadOffset(40);
  Batch batch = writtenBatch(tracker, {{0, 300}, {1, 300}, {2, 300}, {3, 300}});
  const size_t whole = batch.body.capacity();
  std::atomic<Sender*> watched{nullptr};
  std::atomic<size_t> mostBytes{0};
  std::atomic<size_t> mostHeld{0};
  std::atomic<int> unavailable{0};
  answerTooLargeAbove(1000, [&](const testing::RecordedRequest& r) {
    if (Sender* s = watched.load()) {
      mostBytes = std::max(mostBytes.load(), s->heldBytes());
      mostHeld = std::max(mostHeld.load(), s->held());
    }
    // The first half that fits is refused once with 503.
    if (r.body.size() <= 1000 && unavailable.fetch_add(1) == 0) return 503;
    return 0;
  });
  auto sender = makeSender(fast());
  watched = sender.get();
  sender->sendBatch(std::move(batch));
  EXPECT_EQ(sender->heldBytes(), whole);
  StopSignal never;
  ASSERT_TRUE(tracker.waitIdle(never, 10ms));
  EXPECT_EQ(acceptedEvents(), (std::multiset<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(mostBytes.load(), whole);
  EXPECT_EQ(mostHeld.load(), 2u);
  ASSERT_TRUE(waitForRooms(2));
  EXPECT_EQ(sender->held(), 0u);
  EXPECT_EQ(sender->heldBytes(), 0u);

  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("batch too large for the server, splitting it (4 events, "));
  EXPECT_EQ(lines[1],
            "send failed (2 events), retrying in 10ms: /v1/events: server returned 503 Service "
            "Unavailable");
  EXPECT_EQ(lines[2], "send works again after 1 failed attempts in 0s");
}

// Without the places of its events (a batch made by hand) a batch is never cut: a 413 is
// then retried like any other refusal.
TEST_F(SenderTest, BatchWithoutPlacesIsRetriedOnTooLarge) {
  server.setStatus(413);
  DeliveryTracker tracker;
  auto sender = makeSender(fast());
  sender->sendBatch(makeBatch("a", &tracker, {{0, 10}, {10, 20}}));
  ASSERT_TRUE(server.waitForRequests(2));
  EXPECT_EQ(log.lines()[0],
            "send failed (2 events), retrying in 10ms: /v1/events: server returned 413 Payload Too "
            "Large");
  EXPECT_EQ(tracker.pending(), 2u);
}

}  // namespace
}  // namespace agent
