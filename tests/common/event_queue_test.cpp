#include "common/event_queue.h"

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

TEST(EventQueueTest, FirstInFirstOutAcrossGrowthAndWrap) {
  EventQueue q(200);
  std::vector<Event> out;
  int64_t next = 0;
  std::vector<int64_t> want;
  // Fill part way, take some, fill past the first slots made: the ring grows while wrapped.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 37; ++i) q.push(numbered(next++));
    q.take(out, 20);
  }
  while (q.take(out, 7) > 0) {
  }
  for (int64_t n = 0; n < next; ++n) want.push_back(n);
  EXPECT_EQ(numbers(out), want);
  EXPECT_EQ(q.size(), 0u);
}

TEST(EventQueueTest, PushWaitsWhileFullUntilTaken) {
  EventQueue q(3);
  for (int i = 0; i < 3; ++i) q.push(numbered(i));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(numbered(3));
    pushed = true;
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
  q.push(numbered(1));
  Clock::time_point far = Clock::now() + std::chrono::hours(1);
  q.waitUntil(far, 1);  // returns at once: the one event wanted is there

  // Fewer than wanted, or none wanted: the deadline ends the wait.
  for (size_t wanted : {size_t{2}, size_t{0}}) {
    Clock::time_point soon = Clock::now() + std::chrono::milliseconds(20);
    q.waitUntil(soon, wanted);
    EXPECT_GE(Clock::now(), soon);
  }

  // A producer that brings the count to what is wanted ends the wait.
  std::thread producer([&] { q.push(numbered(2)); });
  q.waitUntil(far, 2);
  producer.join();
  EXPECT_EQ(q.size(), 2u);
}

TEST(EventQueueTest, WakeBeforeTheWaitIsNotLost) {
  EventQueue q(4);
  q.wake();
  q.waitUntil(Clock::now() + std::chrono::hours(1), 0);  // returns at once

  std::thread waker([&] { q.wake(); });
  q.waitUntil(Clock::now() + std::chrono::hours(1), 0);
  waker.join();

  // So is the wake for room freed downstream, when the consumer waits for no events.
  q.wakeUnlessWaitingForEvents();
  q.waitUntil(Clock::now() + std::chrono::hours(1), 0);  // returns at once
}

}  // namespace
}  // namespace agent
