#include "common/batch/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace agent {
namespace {

using Clock = EventQueue::Clock;

Event numbered(int64_t n) {
  Event e;
  e.Set("n", n);
  return e;
}

std::vector<int64_t> numbers(const std::vector<Event>& events) {
  std::vector<int64_t> out;
  for (const Event& e : events) out.push_back(e.get("n").integer);
  return out;
}

// A spare that kept a member or a token of its last life would ship them again.
TEST(EventQueueTest, SparesComeBackEmptyAndLargeOnesAreLetGo) {
  EventQueue q(8);
  std::vector<Event> used;
  used.push_back(numbered(1));
  used.back().Set("list", std::vector<std::string>{"a", "b"});
  used.back().token.start = 10;
  used.back().token.end = 20;
  used.push_back(numbered(2));
  used.back().Put("big", std::string(64 * 1024, 'x'));
  used.push_back(numbered(3));
  q.giveBack(used);
  EXPECT_TRUE(used.empty());

  std::vector<Event> spares;
  EXPECT_EQ(q.takeSpares(spares, 10), 2u);
  for (const Event& e : spares) {
    EXPECT_EQ(e.size(), 0u);
    EXPECT_FALSE(e.has("n"));
    EXPECT_EQ(e.token.start, 0);
    EXPECT_EQ(e.token.end, 0);
    EXPECT_GT(e.capacity(), 0u);
  }
  EXPECT_EQ(q.takeSpares(spares, 10), 0u);

  // However many come back, the queue keeps a bounded number.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 100; ++i) used.push_back(numbered(i));
    q.giveBack(used);
  }
  spares.clear();
  EXPECT_LT(q.takeSpares(spares, 5000), 2000u);
}

TEST(EventQueueTest, FirstInFirstOutAcrossGrowthAndWrap) {
  EventQueue q(200);
  std::vector<Event> out;
  int64_t next = 0;
  std::vector<int64_t> want;
  // Fill part way, take some, fill past the first slots made: the ring grows while wrapped.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 37; ++i) q.pushWaitingForever(numbered(next++));
    q.take(out, 20);
  }
  while (q.take(out, 7) > 0) {
  }
  for (int64_t n = 0; n < next; ++n) want.push_back(n);
  EXPECT_EQ(numbers(out), want);
  EXPECT_EQ(q.size(), 0u);
}

TEST(EventQueueTest, PushWaitsWhileFullUntilTakenOrGivenUp) {
  EventQueue q(3);
  for (int i = 0; i < 3; ++i) q.pushWaitingForever(numbered(i));

  // Asked every period while full; told to give up, the push leaves the event with its
  // caller and the queue as it was.
  int asked = 0;
  Event refused = numbered(9);
  EXPECT_FALSE(q.pushOrGiveUp(
      refused, [&] { return ++asked < 3; }, std::chrono::milliseconds(1)));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(refused.get("n").integer, 9);
  EXPECT_EQ(q.size(), 3u);

  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    Event e = numbered(3);
    pushed = q.pushOrGiveUp(
        e, [] { return true; }, std::chrono::milliseconds(1));
  });
  std::vector<Event> out;
  // The producer can only finish once room is made; then nothing was dropped.
  ASSERT_EQ(q.take(out, 1), 1u);
  producer.join();
  EXPECT_TRUE(pushed);
  q.take(out, 10);
  EXPECT_EQ(numbers(out), (std::vector<int64_t>{0, 1, 2, 3}));
}

TEST(EventQueueTest, WaitEndsAtTheWantedCount) {
  EventQueue q(4);
  q.pushWaitingForever(numbered(1));
  Clock::time_point far = Clock::now() + std::chrono::hours(1);
  q.waitUntil(far, 1);  // returns at once: the one event wanted is there

  // Fewer than wanted, or none wanted: the deadline ends the wait.
  for (size_t wanted : {size_t{2}, size_t{0}}) {
    Clock::time_point soon = Clock::now() + std::chrono::milliseconds(20);
    q.waitUntil(soon, wanted);
    EXPECT_GE(Clock::now(), soon);
  }

  // A producer that brings the count to what is wanted ends the wait.
  std::thread producer([&] { q.pushWaitingForever(numbered(2)); });
  q.waitUntil(far, 2);
  producer.join();
  EXPECT_EQ(q.size(), 2u);
}

// A lost wake would leave the wait to run to its deadline: the deadlines here are far
// enough that only a lost wake reaches them, and each wake ends one wait only.
TEST(EventQueueTest, WakeBeforeTheWaitIsNotLost) {
  static constexpr auto kFar = std::chrono::seconds(30);
  auto endsByTheWake = [](EventQueue& q) {
    const Clock::time_point deadline = Clock::now() + kFar;
    q.waitUntil(deadline, 0);
    return Clock::now() < deadline;
  };
  auto nextWaitRunsToItsDeadline = [](EventQueue& q) {
    const Clock::time_point soon = Clock::now() + std::chrono::milliseconds(20);
    q.waitUntil(soon, 0);
    return Clock::now() >= soon;
  };

  EventQueue q(4);
  q.wake();
  EXPECT_TRUE(endsByTheWake(q));
  EXPECT_TRUE(nextWaitRunsToItsDeadline(q));

  // From another thread, before the wait or during it.
  std::thread waker([&] { q.wake(); });
  EXPECT_TRUE(endsByTheWake(q));
  waker.join();
  EXPECT_TRUE(nextWaitRunsToItsDeadline(q));

  // So is the wake for room freed downstream, when the consumer waits for no events.
  q.wakeUnlessWaitingForEvents();
  EXPECT_TRUE(endsByTheWake(q));
  EXPECT_TRUE(nextWaitRunsToItsDeadline(q));
}

}  // namespace
}  // namespace agent
