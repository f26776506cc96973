#include "common/delivery/delivery_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

namespace agent {
namespace {

using std::chrono::milliseconds;

// Four events of ten bytes each, at 0, 10, 20 and 30; everything read.
std::vector<DeliveryToken> fourEvents(DeliveryTracker& t) {
  std::vector<DeliveryToken> tokens;
  for (int64_t start = 0; start < 40; start += 10) tokens.push_back(t.track(start, start + 10));
  t.setReadOffset(40);
  return tokens;
}

TEST(DeliveryTrackerTest, SafeOffsetIsTheStartOfTheOldestUnacceptedEvent) {
  DeliveryTracker t;
  EXPECT_EQ(t.safeOffset(), 0);
  auto tokens = fourEvents(t);
  EXPECT_EQ(t.safeOffset(), 0);
  struct Step {
    size_t ack;
    int64_t safe;
    size_t pending;
  };
  for (const Step& s : {Step{2, 0, 3}, Step{0, 10, 2}, Step{0, 10, 2} /* again: no effect */,
                        Step{3, 10, 1}, Step{1, 40, 0}}) {
    SCOPED_TRACE(s.ack);
    t.ack(tokens[s.ack]);
    EXPECT_EQ(t.safeOffset(), s.safe);
    EXPECT_EQ(t.pending(), s.pending);
  }
  t.setReadOffset(55);
  EXPECT_EQ(t.safeOffset(), 55);
}

TEST(DeliveryTrackerTest, TokensOfOtherTrackersAreIgnored) {
  DeliveryTracker t, other;
  auto tokens = fourEvents(t);
  DeliveryToken foreign = other.track(0, 10);
  t.ack(foreign);
  t.ack(DeliveryToken{});
  t.ack(std::span<const DeliveryToken>(&foreign, 1));
  EXPECT_EQ(t.pending(), 4u);
  EXPECT_EQ(other.pending(), 1u);
}

// Files are told apart by their numbers: each has its own oldest pending event.
TEST(DeliveryTrackerTest, EachFileHasItsOwnOldestPendingEvent) {
  DeliveryTracker t;
  DeliveryToken a1 = t.track(1, 0, 10);
  DeliveryToken b1 = t.track(2, 0, 5);
  DeliveryToken a2 = t.track(1, 10, 20);
  EXPECT_EQ(t.oldestPending(1), 0);
  EXPECT_EQ(t.oldestPending(2), 0);
  EXPECT_EQ(t.oldestPending(3), std::nullopt);
  t.ack(a1);
  EXPECT_EQ(t.oldestPending(1), 10);
  EXPECT_EQ(t.pending(1), 1u);
  t.ack(b1);
  EXPECT_EQ(t.oldestPending(2), std::nullopt);
  t.ack(a2);
  EXPECT_EQ(t.pending(), 0u);
  EXPECT_EQ(t.runs(), 0u);
}

// A batch held for long costs one run, however many events are accepted behind it; and
// acknowledging from the middle of a run splits it without losing the oldest start.
TEST(DeliveryTrackerTest, PendingEventsAreKeptAsRuns) {
  DeliveryTracker t;
  std::vector<DeliveryToken> tokens;
  for (int64_t i = 0; i < 100000; ++i) tokens.push_back(t.track(i * 10, i * 10 + 7));
  EXPECT_EQ(t.runs(), 1u);
  // Batches of 100 accepted, except the first, which waits.
  for (size_t b = 1; b < 1000; ++b) {
    t.ack(std::span<const DeliveryToken>(tokens).subspan(b * 100, 100));
  }
  EXPECT_EQ(t.runs(), 1u);
  EXPECT_EQ(t.pending(), 100u);
  EXPECT_EQ(t.safeOffset(), 0);
  t.ack(std::span<const DeliveryToken>(tokens).subspan(50, 10));  // the middle of the run
  EXPECT_EQ(t.runs(), 2u);
  t.ack(std::span<const DeliveryToken>(tokens).first(50));
  // The next pending line starts at 600; the end of the last accepted one (597) stands in.
  EXPECT_EQ(t.safeOffset(), 597);
  t.ack(tokens);
  EXPECT_EQ(t.runs(), 0u);
}

TEST(DeliveryTrackerTest, WaitIdleEndsWhenAllAreAcceptedOrStopIsRaised) {
  DeliveryTracker t;
  StopSignal stop;
  EXPECT_TRUE(t.waitIdle(stop, milliseconds(10)));  // nothing pending

  auto tokens = fourEvents(t);
  std::thread sender([&] { t.ack(tokens); });
  EXPECT_TRUE(t.waitIdle(stop, milliseconds(10)));
  sender.join();

  t.track(40, 50);
  std::thread stopper([&] { stop.raise(); });
  EXPECT_FALSE(t.waitIdle(stop, milliseconds(1)));
  stopper.join();
  EXPECT_EQ(t.pending(), 1u);
}

// Several senders acknowledge batches in no particular order while the follower waits.
TEST(DeliveryTrackerTest, ConcurrentAcksFromSeveralThreads) {
  constexpr int kEvents = 20000;
  constexpr int kSenders = 4;
  DeliveryTracker t;
  std::vector<DeliveryToken> tokens;
  for (int i = 0; i < kEvents; ++i) tokens.push_back(t.track(i * 10, i * 10 + 10));
  t.setReadOffset(kEvents * 10);
  std::shuffle(tokens.begin(), tokens.end(), std::mt19937(7));

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      std::span<const DeliveryToken> mine(tokens.data() + s * (kEvents / kSenders),
                                          kEvents / kSenders);
      for (size_t i = 0; i < mine.size(); i += 50) {
        t.ack(mine.subspan(i, std::min<size_t>(50, mine.size() - i)));
        (void)t.safeOffset();
      }
    });
  }
  StopSignal stop;
  EXPECT_TRUE(t.waitIdle(stop, milliseconds(5)));
  for (auto& th : senders) th.join();
  EXPECT_EQ(t.pending(), 0u);
  EXPECT_EQ(t.safeOffset(), kEvents * 10);
}

}  // namespace
}  // namespace agent
